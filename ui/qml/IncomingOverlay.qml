// Another computer offers files: accept (Return) or refuse (Escape).
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Rectangle {
    id: overlay
    color: Qt.rgba(0, 0, 0, 0.35)

    // The offer the card shows: answers name it, so that one never lands on
    // an offer that replaced it.
    readonly property string offerId: app.incomingId
    // Return and clicks count only a moment after the card (or its offer)
    // appears: a key or click meant for what was there before is not an answer.
    property bool armed: false
    function answer(accept) {
        if (!armed || offerId === "") return
        if (accept) app.acceptIncoming(offerId)
        else app.rejectIncoming(offerId)
    }
    function arrived() {
        armed = false
        if (!visible) return
        settle.restart()
        // Text being typed keeps the keyboard: its Return is not this card's.
        var focused = Window.activeFocusItem
        var typing = focused && focused.cursorPosition !== undefined && !focused.readOnly && focused.length > 0
        if (!typing) keys.forceActiveFocus()
    }
    onVisibleChanged: arrived()
    onOfferIdChanged: arrived()
    Timer {
        id: settle
        interval: 600
        onTriggered: overlay.armed = true
    }
    Item {
        id: keys
        objectName: "incomingKeys"
        // What a screen reader says the moment an offer arrives: an alert
        // that turns up and takes the keyboard, over the card's place.
        anchors.fill: card
        Accessible.role: Accessible.AlertMessage
        Accessible.name: app.incomingTitle
        Accessible.description: app.incomingTrust !== "" ? app.incomingSummary + "\n" + app.incomingTrust : app.incomingSummary
        Accessible.focusable: true
        Keys.onReturnPressed: overlay.answer(true)
        Keys.onEnterPressed: overlay.answer(true)
        // The list scrolls from the keyboard too.
        Keys.onDownPressed: filesBar.increase()
        Keys.onUpPressed: filesBar.decrease()
        Keys.onPressed: (event) => {
            var last = Math.max(0, 1 - filesBar.size)
            if (event.key === Qt.Key_PageDown) filesBar.position = Math.min(last, filesBar.position + filesBar.size)
            else if (event.key === Qt.Key_PageUp) filesBar.position = Math.max(0, filesBar.position - filesBar.size)
            else if (event.key === Qt.Key_End) filesBar.position = last
            else if (event.key === Qt.Key_Home) filesBar.position = 0
            else return
            event.accepted = true
        }
    }
    // Escape refuses, wherever the keyboard is: a field that kept it (text
    // being typed) has no use for Escape.
    Shortcut {
        sequence: "Escape"
        enabled: overlay.visible
        onActivated: overlay.answer(false)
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
        Accessible.role: Accessible.Dialog
        Accessible.name: app.incomingTitle
        anchors.centerIn: parent
        // Within the window whatever the names: the file list gives way.
        width: Math.min(460, overlay.width - 40)
        height: Math.min(column.implicitHeight + 48, overlay.height - 40)
        radius: 18
        color: Tessora.Palette.card
        border.color: Tessora.Palette.line
        border.width: 1

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: parent.width - 48
            height: parent.height - 48
            spacing: 14

            Text {
                textFormat: Text.PlainText
                objectName: "incomingTitle"
                text: app.incomingTitle
                Accessible.role: Accessible.Heading
                Accessible.name: text
                color: Tessora.Palette.ink
                font.pixelSize: Fonts.title2
                font.weight: Font.Bold
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Text {
                textFormat: Text.PlainText
                text: app.incomingSummary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                color: Tessora.Palette.muted
                font.pixelSize: Fonts.body
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            // Who is asking, as far as keys tell: a changed identity stands out.
            Text {
                textFormat: Text.PlainText
                objectName: "incomingTrust"
                text: app.incomingTrust
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                color: app.incomingIdentityChanged ? Tessora.Palette.cinnabar : Tessora.Palette.muted
                font.pixelSize: Fonts.caption
                font.weight: app.incomingIdentityChanged ? Font.Bold : Font.Normal
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            ListView {
                id: files
                objectName: "incomingFiles"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 0
                implicitHeight: Math.min(contentHeight, 180)
                spacing: 6
                clip: true
                model: app.incomingFiles
                Accessible.role: Accessible.List
                Accessible.name: qsTr("要发来的文件")
                boundsBehavior: Flickable.StopAtBounds
                // Always drawn while the list is longer than its room: a list
                // cut off at a row's edge reads as the whole offer otherwise.
                ScrollBar.vertical: ScrollBar {
                    id: filesBar
                    objectName: "incomingScrollBar"
                    Accessible.name: qsTr("滚动文件列表")
                    policy: files.contentHeight > files.height + 1 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                }
                delegate: RowLayout {
                    objectName: "incomingFile-" + index
                    Accessible.role: Accessible.ListItem
                    Accessible.name: Tessora.Texts.fill(qsTr("%1，%2"), [modelData.name, modelData.size])
                    // Clear of the scroll bar.
                    width: files.width - (filesBar.policy === ScrollBar.AlwaysOn ? filesBar.width + 6 : 0)
                    spacing: 12
                    Text {
                        textFormat: Text.PlainText
                        text: modelData.name
                        color: Tessora.Palette.ink
                        font.pixelSize: Fonts.callout
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                    }
                    Text {
                        textFormat: Text.PlainText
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
                    text: qsTr("拒绝")
                    Accessible.description: qsTr("按 Esc 也是拒绝")
                    color: Tessora.Palette.muted
                    enabled: overlay.armed
                    onClicked: overlay.answer(false)
                }
                SolidButton {
                    objectName: "acceptButton"
                    text: qsTr("接收")
                    Accessible.description: qsTr("按回车也是接收")
                    Accessible.defaultButton: true
                    color: Tessora.Palette.celadon
                    enabled: overlay.armed
                    onClicked: overlay.answer(true)
                }
            }
        }
    }
}
