// A filled button: white label on a rounded colour, lighter while pressed.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic

Button {
    id: button
    property color color: Tessora.Palette.celadon
    leftPadding: 16
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    contentItem: Text {
        textFormat: Text.PlainText
        text: button.text
        color: "white"
        font.pixelSize: Fonts.subheadline
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 8
        color: button.color
        opacity: button.down ? 0.8 : 1.0
        FocusRing { control: button; radius: 10 }
    }
}
