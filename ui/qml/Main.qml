// The main window.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick

Window {
    id: window
    title: "Tessora"
    minimumWidth: 720
    minimumHeight: 500
    width: 860
    height: 560
    color: Tessora.Palette.paper

    ContentView {
        objectName: "contentView"
        anchors.fill: parent
    }
}
