import QtQuick
import "features/onboarding"

TutorialOverlay {
    objectName: "tutorial"
    step: vpnApp.tutorialStep
    onNext: vpnApp.advanceTutorial()
    onSkip: vpnApp.dismissTutorial()
}
