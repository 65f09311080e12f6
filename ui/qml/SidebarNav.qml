// One navigation entry at the foot of the sidebar, half its width.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic

AbstractButton {
    id: nav
    property string iconName
    property string title
    property bool selected
    // What the page holds, for a screen reader: the title alone is terse.
    property string purpose
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: purpose
    Accessible.selected: selected
    leftPadding: 10
    rightPadding: 6
    topPadding: 6
    bottomPadding: 6
    hoverEnabled: true

    contentItem: Row {
        spacing: 8
        Item {
            width: 18
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            Icon {
                anchors.centerIn: parent
                name: nav.iconName
                size: 16
                tint: nav.selected ? Tessora.Palette.celadon : Tessora.Palette.ink
            }
        }
        Text {
            textFormat: Text.PlainText
            width: nav.availableWidth - 26
            elide: Text.ElideRight
            text: nav.title
            color: nav.selected ? Tessora.Palette.celadon : Tessora.Palette.ink
            font.pixelSize: Fonts.subheadline
            font.weight: Font.Medium
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: 10
        color: nav.selected ? Tessora.Palette.celadonSoft
                            : nav.hovered ? Qt.rgba(Tessora.Palette.celadonSoft.r, Tessora.Palette.celadonSoft.g, Tessora.Palette.celadonSoft.b, 0.4)
                                          : "transparent"
        FocusRing { control: nav; inset: 1; radius: 9 }
    }
}
