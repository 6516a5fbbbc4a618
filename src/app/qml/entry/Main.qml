import Varrowmede as Screens

// The window at its former address, qrc:/qml/Main.qml, for programs that still load it there.
Screens.Main {}
