import QtQuick
import "features/onboarding"

LoadingScreen {}
