// A card: a rounded, outlined column on the card colour, with an optional title.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: card
    property string title
    property color titleColor: Tessora.Palette.muted
    property int padding: 16
    property int spacing: 8
    default property alias content: column.data
    Layout.fillWidth: true
    implicitWidth: column.implicitWidth + 2 * padding
    implicitHeight: column.implicitHeight + 2 * padding
    color: Tessora.Palette.card
    radius: 14
    border.color: Tessora.Palette.line
    border.width: 1

    ColumnLayout {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: card.spacing
        Text {
            textFormat: Text.PlainText
            objectName: "cardTitle"
            Accessible.role: Accessible.Heading
            Accessible.name: text
            visible: card.title !== ""
            text: card.title
            color: card.titleColor
            font.pixelSize: Fonts.subheadline
            font.weight: Font.DemiBold
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
    }
}
