// A page whose content comes later: its title on the pane background.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick

Rectangle {
    property string paneTitle
    color: Tessora.Palette.paper

    Text {
        x: 28
        y: 24
        text: parent.paneTitle
        color: Tessora.Palette.ink
        font.pixelSize: Fonts.title2
        font.weight: Font.Bold
    }
}
