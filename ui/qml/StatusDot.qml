// Online or offline, ringed in the colour of what lies under it.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick

Rectangle {
    property bool online
    property color ring: Tessora.Palette.sidebar
    width: 14
    height: 14
    radius: 7
    color: ring

    Rectangle {
        anchors.centerIn: parent
        width: 10
        height: 10
        radius: 5
        color: online ? Tessora.Palette.celadon : Qt.rgba(Tessora.Palette.muted.r, Tessora.Palette.muted.g, Tessora.Palette.muted.b, 0.55)
    }
}
