// A hint line: small, muted, wrapping.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Layouts

Text {
    textFormat: Text.PlainText
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    color: Tessora.Palette.muted
    font.pixelSize: Fonts.caption
    wrapMode: Text.Wrap
    lineHeight: 1.2
    Layout.fillWidth: true
}
