// A radio choice in the accent colour.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic

RadioButton {
    id: radio
    spacing: 8
    padding: 2
    indicator: Rectangle {
        implicitWidth: 16
        implicitHeight: 16
        x: radio.leftPadding
        y: (radio.height - height) / 2
        radius: 8
        color: Tessora.Palette.card
        border.width: radio.checked ? 5 : 1.5
        border.color: radio.checked ? Tessora.Palette.celadon : Tessora.Palette.line
    }
    background: Item {
        FocusRing { control: radio; radius: 6 }
    }
    contentItem: Text {
        textFormat: Text.PlainText
        text: radio.text
        leftPadding: radio.indicator.width + radio.spacing
        color: Tessora.Palette.ink
        font.pixelSize: Fonts.body
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
    }
}
