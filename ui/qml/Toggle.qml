// An on/off switch: the label on the left, the track on the right.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic

Switch {
    id: toggle
    padding: 2
    indicator: Rectangle {
        implicitWidth: 38
        implicitHeight: 22
        x: toggle.width - width - toggle.rightPadding
        y: (toggle.height - height) / 2
        radius: 11
        color: toggle.checked ? Tessora.Palette.celadon : Tessora.Palette.line
        Rectangle {
            width: 18
            height: 18
            radius: 9
            y: 2
            x: toggle.checked ? parent.width - width - 2 : 2
            color: "white"
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
    background: Item {
        FocusRing { control: toggle; radius: 6 }
    }
    contentItem: Text {
        textFormat: Text.PlainText
        text: toggle.text
        rightPadding: toggle.indicator.width + 12
        color: Tessora.Palette.ink
        font.pixelSize: Fonts.body
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
    }
}
