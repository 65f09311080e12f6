// The conversation with the selected device: its header, the text and file
// bubbles, and the composer.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Rectangle {
    id: pane
    objectName: "chatPane"
    readonly property var peer: app.chatPeer
    property bool dropping: false
    color: Tessora.Palette.chatBg

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 28
            color: Tessora.Palette.card

            RowLayout {
                id: header
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                spacing: 12

                Item {
                    implicitWidth: 36
                    implicitHeight: 36
                    AvatarView {
                        name: pane.peer.name || ""
                        peerId: pane.peer.id || ""
                        size: 36
                        opacity: pane.peer.online ? 1 : 0.5
                    }
                    StatusDot {
                        online: !!pane.peer.online
                        ring: Tessora.Palette.card
                        x: 36 - width + 2
                        y: 36 - height + 2
                    }
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Row {
                        spacing: 6
                        Text {
                            textFormat: Text.PlainText
                            objectName: "chatName"
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                            text: pane.peer.name || ""
                            // A stranger's very long name must not push the header apart.
                            width: Math.min(implicitWidth, pane.width - 220)
                            elide: Text.ElideRight
                            color: Tessora.Palette.ink
                            font.pixelSize: Fonts.headline
                            font.weight: Font.DemiBold
                        }
                        Text {
                            textFormat: Text.PlainText
                            objectName: "chatState"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            text: pane.peer.online ? qsTr("在线") : (pane.peer.id || "").startsWith("manual-") ? qsTr("未连上") : qsTr("离线")
                            color: pane.peer.online ? Tessora.Palette.celadon : Tessora.Palette.muted
                            font.pixelSize: Fonts.caption
                            font.weight: Font.Medium
                            anchors.baseline: parent.children[0].baseline
                        }
                    }
                    Text {
                        textFormat: Text.PlainText
                        objectName: "chatAddress"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        text: (pane.peer.isPhone ? (pane.peer.host || "") : (pane.peer.address || "")) + "  ·  " + (pane.peer.via || "")
                        color: Tessora.Palette.muted
                        font.pixelSize: Fonts.caption
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        visible: !pane.peer.isPhone
                        spacing: 8
                        Text {
                            textFormat: Text.PlainText
                            objectName: "meetCode"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            text: pane.peer.meetCode
                                  ? (pane.peer.meetChecked ? qsTr("见面码 %1（已核对）") : qsTr("见面码 %1（两边应一样）")).arg(pane.peer.meetCode)
                                  : (pane.peer.meetPending || "")
                            color: Tessora.Palette.celadon
                            font.pixelSize: Fonts.caption
                        }
                        // Verified, known, without keys, or claimed by another key.
                        Text {
                            textFormat: Text.PlainText
                            objectName: "chatTrust"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            visible: text !== ""
                            text: pane.peer.trust || ""
                            color: pane.peer.trustChanged ? Tessora.Palette.cinnabar : Tessora.Palette.muted
                            font.pixelSize: Fonts.caption
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        // Kept once said: the codes of this device were compared.
                        PlainButton {
                            objectName: "meetCheckedButton"
                            visible: !!pane.peer.meetFromKeys && !pane.peer.meetChecked
                            text: qsTr("两边一样")
                            padding: 2
                            onClicked: app.markMeetChecked(pane.peer.id)
                        }
                    }
                }
                PlainButton {
                    objectName: "favoriteButton"
                    visible: !pane.peer.isPhone
                    iconName: pane.peer.favorite ? "star-fill" : "star"
                    iconSize: 18
                    tint: pane.peer.favorite ? Tessora.Palette.cinnabar : Tessora.Palette.muted
                    tip: pane.peer.favorite ? qsTr("取消收藏") : qsTr("收藏后离线也留着，并可设为自动接收")
                    Accessible.name: pane.peer.favorite ? qsTr("取消收藏") : qsTr("收藏")
                    Accessible.description: tip
                    padding: 4
                    onClicked: app.toggleFavorite(pane.peer.id)
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Tessora.Palette.line
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListView {
                id: conversation
                objectName: "chatList"
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                topMargin: 16
                bottomMargin: 16
                spacing: 12
                clip: true
                model: app.chatItems
                Accessible.role: Accessible.List
                Accessible.name: qsTr("和 %1 的对话").arg(pane.peer.name || "")
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { Accessible.name: qsTr("滚动对话") }
                delegate: Loader {
                    width: conversation.width
                    sourceComponent: model.kind === "text" ? textBubble : fileBubble
                    property var item: model
                    // Who said what, or which file went which way and how it stands.
                    Accessible.role: Accessible.ListItem
                    Accessible.name: model.kind === "text"
                        ? Tessora.Texts.fill(qsTr("%1：%2"), [model.outgoing ? qsTr("我") : (pane.peer.name || ""), model.plain])
                        : Tessora.Texts.fill(qsTr("%1 %2，%3"), [model.isSend ? qsTr("发出") : qsTr("收到"), model.title, model.stateText])
                    Accessible.description: model.kind === "text" ? "" : model.detail
                }
                // The newest item comes into view, scrolled there smoothly.
                readonly property bool scrolling: scrollAnimation.running
                onCountChanged: Qt.callLater(scrollToEnd)
                function scrollToEnd() {
                    const from = contentY
                    positionViewAtEnd()
                    const to = contentY
                    if (from === to) return
                    contentY = from
                    scrollAnimation.to = to
                    scrollAnimation.restart()
                }
                NumberAnimation {
                    id: scrollAnimation
                    target: conversation
                    property: "contentY"
                    duration: 220
                    easing.type: Easing.OutCubic
                    // Bubbles may have grown while it ran: end exactly at the end.
                    onFinished: conversation.positionViewAtEnd()
                }
                Component.onCompleted: positionViewAtEnd()
            }

            Component {
                id: textBubble
                TextBubble {
                    outgoing: item.outgoing
                    html: item.html
                }
            }
            Component {
                id: fileBubble
                FileBubble {
                    itemId: item.itemId
                    isSend: item.isSend
                    title: item.title
                    rowState: item.state
                    stateText: item.stateText
                    hasTotal: item.hasTotal
                    progress: item.progress
                    sizeLine: item.sizeLine
                    detail: item.detail
                    localPath: item.localPath
                    canCancel: item.canCancel
                    completed: item.completed
                }
            }

            DropArea {
                objectName: "chatDrop"
                anchors.fill: parent
                keys: ["text/uri-list"]
                onEntered: (drag) => {
                    drag.accepted = drag.hasUrls
                    pane.dropping = drag.accepted
                }
                onExited: pane.dropping = false
                onDropped: (drop) => {
                    pane.dropping = false
                    if (app.dropOnChat(drop.urls)) drop.acceptProposedAction()
                }
            }

            Rectangle {
                objectName: "dropOverlay"
                visible: pane.dropping
                anchors.fill: parent
                anchors.margins: 16
                radius: 18
                color: Qt.rgba(Tessora.Palette.celadonSoft.r, Tessora.Palette.celadonSoft.g, Tessora.Palette.celadonSoft.b, 0.45)
                border.color: Tessora.Palette.celadon
                border.width: 1.5
                Text {
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: qsTr("松手发给 %1").arg(pane.peer.name || "")
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    color: Tessora.Palette.celadon
                    font.pixelSize: Fonts.title3
                    font.weight: Font.DemiBold
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 10

            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                PlainButton {
                    objectName: "pickButton"
                    iconName: "paperclip"
                    text: app.chooserSplitsFolders ? qsTr("发文件") : qsTr("发文件/文件夹")
                    fill: Tessora.Palette.paper
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 8
                    bottomPadding: 8
                    onClicked: app.pickAndSend()
                }
                PlainButton {
                    objectName: "pickFolderButton"
                    visible: app.chooserSplitsFolders
                    iconName: "folder"
                    text: qsTr("发文件夹")
                    fill: Tessora.Palette.paper
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 8
                    bottomPadding: 8
                    onClicked: app.pickFolderAndSend()
                }
                PlainButton {
                    objectName: "clipboardButton"
                    visible: !pane.peer.isPhone
                    iconName: "clipboard"
                    text: qsTr("发剪贴板")
                    tip: qsTr("把当前复制的文字发过去，对方可自动进剪贴板")
                    fill: Tessora.Palette.paper
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 8
                    bottomPadding: 8
                    onClicked: app.sendClipboard()
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "composerHint"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: pane.peer.isPhone ? qsTr("发到手机网页，手机上点「保存到手机」") : qsTr("也可以把文件或文件夹拖到上面的对话里")
                    color: Tessora.Palette.muted
                    font.pixelSize: Fonts.caption
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
            }

            RowLayout {
                spacing: 10
                Layout.fillWidth: true

                Rectangle {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignBottom
                    implicitHeight: scroller.implicitHeight
                    radius: 16
                    color: Tessora.Palette.card
                    border.color: input.activeFocus ? Tessora.Palette.celadon : Tessora.Palette.line
                    border.width: 1

                    ScrollView {
                        id: scroller
                        anchors.fill: parent
                        // From one line up to five; longer drafts scroll.
                        implicitHeight: Math.min(input.implicitHeight,
                                                 input.topPadding + input.bottomPadding + 5 * metrics.lineSpacing)
                        // The style's bar where the style puts it, with a name;
                        // the text wraps, so no sideways bar.
                        ScrollBar.vertical: ScrollBar {
                            parent: scroller
                            x: scroller.mirrored ? 0 : scroller.width - width
                            y: scroller.topPadding
                            height: scroller.availableHeight
                            Accessible.name: qsTr("滚动输入框")
                        }
                        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                        TextArea {
                            id: input
                            objectName: "composer"
                            Accessible.name: placeholderText
                            Component.onCompleted: text = app.textDraft
                            placeholderText: qsTr("和 %1 说点什么…").arg(pane.peer.name || "")
                            placeholderTextColor: Tessora.Palette.muted
                            color: Tessora.Palette.ink
                            selectionColor: Tessora.Palette.celadonSoft
                            selectedTextColor: Tessora.Palette.ink
                            font.pixelSize: Fonts.body
                            wrapMode: TextEdit.Wrap
                            leftPadding: 14
                            rightPadding: 14
                            topPadding: 10
                            bottomPadding: 10
                            background: null
                            focus: true
                            onTextChanged: if (text !== app.textDraft) app.textDraft = text
                            // Return sends; Shift-Return starts a new line.
                            Keys.onPressed: (event) => {
                                if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                        && !(event.modifiers & Qt.ShiftModifier)) {
                                    app.sendComposer()
                                    event.accepted = true
                                } else if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
                                    // Tab moves on, as everywhere else in the window.
                                    var next = input.nextItemInFocusChain(event.key === Qt.Key_Tab)
                                    if (next) next.forceActiveFocus(event.key === Qt.Key_Tab ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                                    event.accepted = true
                                } else if (event.matches(StandardKey.Paste) && app.clipboardHasFiles()) {
                                    // Files pasted into the field are sent, not pasted as names.
                                    app.pasteToCurrent()
                                    event.accepted = true
                                }
                            }
                        }
                    }
                    FontMetrics {
                        id: metrics
                        font: input.font
                    }
                }

                AbstractButton {
                    id: send
                    objectName: "sendButton"
                    Layout.alignment: Qt.AlignBottom
                    enabled: app.canSend
                    text: qsTr("发送")
                    leftPadding: 18
                    rightPadding: 18
                    topPadding: 10
                    bottomPadding: 10
                    contentItem: Text {
                        textFormat: Text.PlainText
                        text: send.text
                        color: "white"
                        font.pixelSize: Fonts.subheadline
                        font.weight: Font.DemiBold
                    }
                    background: Rectangle {
                        radius: 12
                        color: send.enabled ? Tessora.Palette.celadon : Tessora.Palette.muted
                        opacity: send.down ? 0.8 : 1
                        FocusRing { control: send; radius: 14 }
                    }
                    onClicked: app.sendComposer()
                }
            }
        }
    }

    Connections {
        target: app
        function onTextDraftChanged() {
            if (input.text !== app.textDraft) input.text = app.textDraft
        }
    }
}
