// A round badge in the device's colour with the first letter of its name.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick

Rectangle {
    property string name
    property string peerId
    property real size: 42
    width: size
    height: size
    radius: size / 2
    color: app.peerColor(peerId)

    Text {
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: app.avatarInitial(name)
        color: "white"
        font.pixelSize: Math.round(0.42 * size)
        font.weight: Font.DemiBold
    }
}
