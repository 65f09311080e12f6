// Another computer offers files: accept (Return) or refuse.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Rectangle {
    id: overlay
    color: Qt.rgba(0, 0, 0, 0.35)

    // The keyboard comes here while the card is up: Return answers it,
    // whatever field had the keyboard before.
    onVisibleChanged: if (visible) keys.forceActiveFocus()
    Item {
        id: keys
        Keys.onReturnPressed: app.acceptIncoming()
        Keys.onEnterPressed: app.acceptIncoming()
    }

    // Nothing under the veil can be clicked or scrolled.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => { wheel.accepted = true }
    }

    // A soft shadow: rings of faint black, 8 below the card.
    Repeater {
        model: 6
        Rectangle {
            x: card.x - (index + 1) * 3
            y: card.y + 8 - (index + 1) * 3
            width: card.width + (index + 1) * 6
            height: card.height + (index + 1) * 6
            radius: 18 + (index + 1) * 3
            color: Qt.rgba(0, 0, 0, 0.2 / 6 * (1 - index / 6))
        }
    }

    Rectangle {
        id: card
        objectName: "incomingCard"
        anchors.centerIn: parent
        width: 460
        height: column.implicitHeight + 48
        radius: 18
        color: Tessora.Palette.card
        border.color: Tessora.Palette.line
        border.width: 1

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: parent.width - 48
            spacing: 14

            Text {
                objectName: "incomingTitle"
                text: app.incomingTitle
                color: Tessora.Palette.ink
                font.pixelSize: Fonts.title2
                font.weight: Font.Bold
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Text {
                text: app.incomingSummary
                color: Tessora.Palette.muted
                font.pixelSize: Fonts.body
            }
            ListView {
                id: files
                Layout.fillWidth: true
                implicitHeight: Math.min(contentHeight, 180)
                spacing: 6
                clip: true
                model: app.incomingFiles
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                delegate: RowLayout {
                    width: files.width
                    spacing: 12
                    Text {
                        text: modelData.name
                        color: Tessora.Palette.ink
                        font.pixelSize: Fonts.callout
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                    }
                    Text {
                        text: modelData.size
                        color: Tessora.Palette.muted
                        font.pixelSize: Fonts.callout
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Item { Layout.fillWidth: true }
                SolidButton {
                    objectName: "rejectButton"
                    text: "拒绝"
                    color: Tessora.Palette.muted
                    onClicked: app.rejectIncoming()
                }
                SolidButton {
                    objectName: "acceptButton"
                    text: "接收"
                    color: Tessora.Palette.celadon
                    onClicked: app.acceptIncoming()
                }
            }
        }
    }
}
