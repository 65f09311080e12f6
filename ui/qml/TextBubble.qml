// A text line: own lines on the right in the accent colour, the other
// side's on the left in white; addresses in it open in the browser.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick

Item {
    id: bubble
    property bool outgoing
    property string html
    implicitHeight: body.height

    Rectangle {
        id: body
        objectName: "textBubble"
        anchors.right: bubble.outgoing ? parent.right : undefined
        anchors.left: bubble.outgoing ? undefined : parent.left
        width: Math.min(label.implicitWidth, bubble.width - 80 - 28) + 28
        height: label.height + 20
        radius: 16
        color: bubble.outgoing ? Tessora.Palette.bubbleOut : Tessora.Palette.bubbleIn
        border.color: Tessora.Palette.line
        border.width: bubble.outgoing ? 0 : 1

        TextEdit {
            id: label
            x: 14
            y: 10
            width: parent.width - 28
            text: bubble.html
            textFormat: TextEdit.RichText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            color: bubble.outgoing ? "white" : Tessora.Palette.ink
            selectionColor: bubble.outgoing ? Qt.rgba(1, 1, 1, 0.35) : Tessora.Palette.celadonSoft
            selectedTextColor: bubble.outgoing ? "white" : Tessora.Palette.ink
            font.pixelSize: Fonts.body
            onLinkActivated: (link) => app.openLink(link)
            HoverHandler {
                cursorShape: label.hoveredLink ? Qt.PointingHandCursor : Qt.IBeamCursor
            }
        }
    }
}
