import QtQuick

LoadingScreen {}
