// What was sent and received, newest first.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts

Rectangle {
    id: pane
    objectName: "historyPane"
    color: Tessora.Palette.paper

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 28
        anchors.rightMargin: 28
        anchors.topMargin: 24
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            Text {
                textFormat: Text.PlainText
                text: qsTr("收发记录")
                Accessible.role: Accessible.Heading
                Accessible.name: text
                color: Tessora.Palette.ink
                font.family: Fonts.serif
                font.pixelSize: 26
                font.weight: Font.DemiBold
                Layout.fillWidth: true
            }
            PlainButton {
                objectName: "clearHistoryButton"
                visible: panes.history.count > 0
                text: qsTr("清空记录")
                tint: Tessora.Palette.cinnabar
                fontSize: Fonts.subheadline
                onClicked: confirmClear.open()
            }
        }

        Text {
            id: clearFailed
            textFormat: Text.PlainText
            objectName: "clearHistoryFailed"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            visible: false
            Layout.fillWidth: true
            text: qsTr("记录文件写不进去，没能清空：下次打开还会在")
            color: Tessora.Palette.cinnabar
            font.pixelSize: Fonts.callout
            wrapMode: Text.Wrap
        }

        Text {
            textFormat: Text.PlainText
            objectName: "emptyHistory"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            visible: panes.history.count === 0
            Layout.fillWidth: true
            text: qsTr("还没有收过或发过文件。记录最多保留 80 条。")
            color: Tessora.Palette.muted
            font.pixelSize: Fonts.callout
            wrapMode: Text.Wrap
        }

        ListView {
            id: list
            objectName: "historyList"
            visible: panes.history.count > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
            model: panes.history
            Accessible.role: Accessible.List
            Accessible.name: qsTr("收发记录")
            ScrollBar.vertical: ScrollBar { Accessible.name: qsTr("滚动收发记录") }
            footer: Item { height: 20 }

            delegate: Rectangle {
                id: row
                objectName: "historyRow-" + model.itemId
                required property var model
                // Which file, which way, with whom and when: all a row shows.
                Accessible.role: Accessible.ListItem
                Accessible.name: Tessora.Texts.fill(qsTr("%1 %2"), [row.model.isSend ? qsTr("发出") : qsTr("收到"), row.model.title])
                Accessible.description: row.model.peerName + "  ·  " + row.model.timeText
                width: ListView.view.width
                height: body.implicitHeight + 24
                color: Tessora.Palette.card
                radius: 12
                border.color: Tessora.Palette.line
                border.width: 1

                RowLayout {
                    id: body
                    x: 14
                    y: 12
                    width: row.width - 28
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 6
                            Text {
                                textFormat: Text.PlainText
                                objectName: "historyBadge"
                                Layout.alignment: Qt.AlignTop
                                Layout.topMargin: 2
                                text: row.model.isSend ? qsTr("发出") : qsTr("收到")
                                color: row.model.isSend ? Tessora.Palette.muted : Tessora.Palette.celadon
                                font.pixelSize: Fonts.caption2
                                font.weight: Font.DemiBold
                            }
                            TextEdit {
                                textFormat: TextEdit.PlainText
                                objectName: "historyTitle"
                                Layout.fillWidth: true
                                text: row.model.title
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                color: Tessora.Palette.ink
                                selectionColor: Tessora.Palette.celadonSoft
                                selectedTextColor: Tessora.Palette.ink
                                font.pixelSize: Fonts.subheadline
                                font.weight: Font.DemiBold
                                // At most two lines.
                                Layout.maximumHeight: 2 * Math.ceil(fontMetrics.lineSpacing) + 2
                                clip: true
                                FontMetrics {
                                    id: fontMetrics
                                    font.pixelSize: Fonts.subheadline
                                    font.weight: Font.DemiBold
                                }
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            objectName: "historyPeer"
                            Layout.fillWidth: true
                            text: row.model.peerName + "  ·  " + row.model.timeText
                            color: Tessora.Palette.muted
                            font.pixelSize: Fonts.caption
                            elide: Text.ElideRight
                        }
                    }
                    PlainButton {
                        objectName: "historyOpen"
                        visible: row.model.path !== ""
                        text: qsTr("打开")
                        tint: Tessora.Palette.celadon
                        fontSize: Fonts.caption
                        onClicked: app.openLocal(row.model.path)
                    }
                    PlainButton {
                        objectName: "historyReveal"
                        visible: row.model.path !== ""
                        text: qsTr("打开位置")
                        tint: Tessora.Palette.celadon
                        fontSize: Fonts.caption
                        onClicked: app.revealLocal(row.model.path)
                    }
                }
            }
        }
        Item {
            visible: !list.visible
            Layout.fillHeight: true
        }
    }

    // Clearing cannot be undone: asked first, in the window's own style.
    Popup {
        id: confirmClear
        parent: T.Overlay.overlay
        x: Math.round((parent.width - width) / 2)
        y: Math.round((parent.height - height) / 2)
        width: Math.min(380, parent.width - 40)
        modal: true
        focus: true
        padding: 22
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        // What a screen reader calls the question: its item is a page, named by its title.
        Component.onCompleted: contentItem.parent.title = Qt.binding(() => confirmTitle.text)
        // The safe answer has the keyboard.
        onOpened: cancelClear.forceActiveFocus(Qt.TabFocusReason)
        // An offer arriving needs the keyboard and the view: the question waits.
        Connections {
            target: app
            function onIncomingChanged() { if (app.hasIncoming) confirmClear.close() }
        }
        T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.35) }
        background: Rectangle {
            radius: 16
            color: Tessora.Palette.card
            border.color: Tessora.Palette.line
            border.width: 1
        }
        contentItem: ColumnLayout {
            objectName: "confirmClear"
            Accessible.role: Accessible.AlertMessage
            Accessible.name: confirmTitle.text
            Accessible.description: confirmText.text
            spacing: 12
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                id: confirmTitle
                text: qsTr("清空全部收发记录？")
                Accessible.role: Accessible.Heading
                Accessible.name: text
                color: Tessora.Palette.ink
                font.pixelSize: Fonts.title3
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Text {
                textFormat: Text.PlainText
                id: confirmText
                objectName: "confirmClearText"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Layout.fillWidth: true
                text: qsTr("这 %n 条记录会删掉，不能恢复。收到的文件不受影响，还在接收箱里。", "这 %n 条记录会删掉，不能恢复。收到的文件不受影响，还在接收箱里。", panes.history.count)
                color: Tessora.Palette.muted
                font.pixelSize: Fonts.callout
                wrapMode: Text.Wrap
                lineHeight: 1.2
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 6
                spacing: 10
                Item { Layout.fillWidth: true }
                SolidButton {
                    id: cancelClear
                    objectName: "cancelClearButton"
                    text: qsTr("取消")
                    color: Tessora.Palette.muted
                    onClicked: confirmClear.close()
                }
                SolidButton {
                    objectName: "confirmClearButton"
                    text: qsTr("清空")
                    color: Tessora.Palette.cinnabar
                    onClicked: {
                        confirmClear.close()
                        clearFailed.visible = !panes.clearHistory()
                    }
                }
            }
        }
    }
}
