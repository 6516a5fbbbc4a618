import QtQuick
import Varrowmede

TutorialOverlay {
    id: screen
    objectName: "tutorial"
    readonly property VpnApp vpnApp: VpnApp
    step: vpnApp.tutorialStep
    onNext: screen.vpnApp.advanceTutorial()
    onSkip: screen.vpnApp.dismissTutorial()
}
