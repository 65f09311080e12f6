// A transfer row in the conversation: direction, title, state, progress and
// what can be done with it now.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Layouts

Item {
    id: bubble
    property string itemId
    property bool isSend
    property string title
    property string rowState
    property string stateText
    property bool hasTotal
    property real progress
    property string sizeLine
    property string detail
    property string localPath
    property bool canCancel
    property bool completed
    implicitHeight: card.height

    Rectangle {
        id: card
        objectName: "fileBubble-" + bubble.itemId
        anchors.right: bubble.isSend ? parent.right : undefined
        anchors.left: bubble.isSend ? undefined : parent.left
        width: Math.min(420, bubble.width - 60)
        height: column.implicitHeight + 24
        radius: 16
        color: Tessora.Palette.card
        border.color: Tessora.Palette.line
        border.width: 1

        ColumnLayout {
            id: column
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 8

            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                Icon {
                    name: bubble.isSend ? "arrow-up-doc-fill" : "arrow-down-doc-fill"
                    tint: bubble.isSend ? Tessora.Palette.cinnabar : Tessora.Palette.celadon
                    size: 20
                }
                Text {
                    textFormat: Text.PlainText
                    text: bubble.title
                    color: Tessora.Palette.ink
                    font.pixelSize: Fonts.subheadline
                    font.weight: Font.DemiBold
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    Layout.fillWidth: true
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "stateText"
                    text: bubble.stateText
                    color: bubble.rowState === "failed" || bubble.rowState === "cancelled" ? Tessora.Palette.cinnabar
                         : bubble.rowState === "completed" ? Tessora.Palette.celadon : Tessora.Palette.muted
                    font.pixelSize: Fonts.caption2
                    font.weight: Font.Medium
                }
            }

            Rectangle {
                objectName: "progressTrack"
                visible: bubble.hasTotal
                Layout.fillWidth: true
                implicitHeight: 5
                radius: 2.5
                color: Qt.rgba(Tessora.Palette.line.r, Tessora.Palette.line.g, Tessora.Palette.line.b, 0.6)
                Rectangle {
                    objectName: "progressBar"
                    width: parent.width * Math.max(0, Math.min(bubble.progress, 1))
                    height: parent.height
                    radius: parent.radius
                    color: Tessora.Palette.celadon
                }
            }

            RowLayout {
                visible: bubble.hasTotal
                Layout.fillWidth: true
                spacing: 8
                Text {
                    textFormat: Text.PlainText
                    text: bubble.sizeLine
                    color: Tessora.Palette.muted
                    font.pixelSize: Fonts.caption
                }
                Item { Layout.fillWidth: true }
                Text {
                    textFormat: Text.PlainText
                    text: bubble.detail
                    color: Tessora.Palette.muted
                    font.pixelSize: Fonts.caption
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignRight
                    Layout.maximumWidth: column.width * 0.6
                }
            }

            Text {
                textFormat: Text.PlainText
                visible: !bubble.hasTotal && bubble.detail !== ""
                text: bubble.detail
                color: Tessora.Palette.muted
                font.pixelSize: Fonts.caption
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }

            PlainButton {
                objectName: "cancelButton"
                visible: bubble.canCancel
                text: qsTr("取消")
                tint: Tessora.Palette.cinnabar
                fontSize: Fonts.caption
                onClicked: app.cancelTransfer(bubble.itemId)
            }

            Row {
                visible: bubble.completed
                spacing: 14
                PlainButton {
                    objectName: "openButton"
                    visible: bubble.localPath !== ""
                    text: qsTr("打开")
                    tint: Tessora.Palette.celadon
                    fontSize: Fonts.caption
                    onClicked: app.openLocal(bubble.localPath)
                }
                PlainButton {
                    objectName: "revealButton"
                    visible: bubble.localPath !== ""
                    text: qsTr("打开所在位置")
                    tint: Tessora.Palette.celadon
                    fontSize: Fonts.caption
                    onClicked: app.revealLocal(bubble.localPath)
                }
                PlainButton {
                    objectName: "inboxButton"
                    visible: bubble.localPath === ""
                    text: qsTr("打开接收箱")
                    tint: Tessora.Palette.celadon
                    fontSize: Fonts.caption
                    onClicked: app.openReceiveFolder()
                }
            }
        }
    }
}
