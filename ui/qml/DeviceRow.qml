// One device in the sidebar: tick (while picking several), avatar with its
// status dot, name with the favourite star, and online state with a preview.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

AbstractButton {
    id: row
    property string peerId
    property string name
    property bool online
    property bool selected
    property string preview
    property bool favorite
    property bool ticked
    property bool picking
    readonly property bool lit: selected || ticked || dropArea.containsDrag
    readonly property bool isPhone: peerId === "phone-web"
    // A typed address that has not answered yet is neither online nor away.
    readonly property string stateText: online ? qsTr("在线") : peerId.startsWith("manual-") ? qsTr("未连上") : qsTr("离线")
    objectName: "device-" + peerId
    leftPadding: 10
    rightPadding: 10
    topPadding: 8
    bottomPadding: 8
    hoverEnabled: true
    // To a screen reader: who, whether reachable, and the last thing said
    // or sent; while picking several, whether it is ticked.
    Accessible.name: favorite ? Tessora.Texts.fill(qsTr("%1，%2，已收藏"), [name, stateText])
                              : Tessora.Texts.fill(qsTr("%1，%2"), [name, stateText])
    Accessible.description: preview
    Accessible.checkable: picking
    Accessible.checked: picking && ticked

    onClicked: app.rowClicked(peerId)

    contentItem: RowLayout {
        spacing: 10
        Icon {
            visible: row.picking
            name: row.ticked ? "checkmark-circle-fill" : "circle"
            tint: row.ticked ? Tessora.Palette.celadon : Tessora.Palette.muted
            size: 18
        }
        Item {
            implicitWidth: 42
            implicitHeight: 42
            AvatarView {
                name: row.name
                peerId: row.peerId
                size: 42
                opacity: row.online ? 1 : 0.5
            }
            StatusDot {
                online: row.online
                ring: row.lit ? Tessora.Palette.celadonSoft : Tessora.Palette.sidebar
                x: 42 - width + 2
                y: 42 - height + 2
            }
        }
        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            RowLayout {
                spacing: 4
                Layout.fillWidth: true
                Text {
                    textFormat: Text.PlainText
                    text: row.name
                    color: row.online ? Tessora.Palette.ink : Tessora.Palette.muted
                    font.pixelSize: Fonts.subheadline
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Layout.fillWidth: implicitWidth > width
                    Layout.maximumWidth: implicitWidth
                }
                Icon {
                    visible: row.favorite
                    name: "star-fill"
                    tint: Tessora.Palette.cinnabar
                    size: 10
                }
                Item { Layout.fillWidth: true }
            }
            Text {
                textFormat: Text.PlainText
                // One line, whatever line breaks the last message holds.
                text: row.stateText + "  ·  " + row.preview.replace(/\s+/g, " ")
                color: row.online ? Tessora.Palette.celadon : Tessora.Palette.muted
                font.pixelSize: Fonts.caption
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
        }
    }

    background: Rectangle {
        radius: 12
        color: row.lit ? Tessora.Palette.celadonSoft
                       : row.hovered ? Qt.rgba(Tessora.Palette.celadonSoft.r, Tessora.Palette.celadonSoft.g, Tessora.Palette.celadonSoft.b, 0.35)
                                     : "transparent"
        FocusRing { control: row; inset: 1; radius: 11 }
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        // At the pointer, wherever the desktop thinks the cursor is.
        onTapped: (point) => menu.popup(point.position.x, point.position.y)
    }

    Menu {
        id: menu
        objectName: "deviceMenu"
        title: row.name
        Component.onCompleted: contentItem.parent.title = Qt.binding(() => menu.title)
        padding: 4
        background: Rectangle {
            implicitWidth: 180
            color: Tessora.Palette.card
            radius: 10
            border.color: Tessora.Palette.line
            border.width: 1
        }

        component RowItem: MenuItem {
            id: item
            property color tint: Tessora.Palette.ink
            height: visible ? implicitHeight : 0
            contentItem: Text {
                textFormat: Text.PlainText
                leftPadding: 6
                rightPadding: 6
                text: item.text
                color: item.tint
                font.pixelSize: Fonts.body
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitHeight: 30
                radius: 6
                color: item.highlighted ? Tessora.Palette.celadonSoft : "transparent"
            }
        }

        RowItem {
            objectName: "menuOpenChat"
            text: qsTr("打开聊天")
            onTriggered: app.openChat(row.peerId)
        }
        RowItem {
            objectName: "menuFavorite"
            visible: !row.isPhone
            text: row.favorite ? qsTr("取消收藏") : qsTr("收藏")
            onTriggered: app.toggleFavorite(row.peerId)
        }
        RowItem {
            objectName: "menuCopyAddress"
            visible: !row.isPhone
            text: qsTr("复制地址")
            onTriggered: app.copyPeerAddress(row.peerId)
        }
        // For a device set up again (its key changed): its next contact is
        // taken as it, and its meeting code should be compared again.
        RowItem {
            objectName: "menuTrustAgain"
            visible: !row.isPhone && !row.peerId.startsWith("manual-")
            text: qsTr("重新认这台设备")
            onTriggered: app.trustNewIdentity(row.peerId)
        }
        MenuSeparator {
            visible: !row.isPhone
            height: visible ? implicitHeight : 0
            contentItem: Rectangle {
                implicitHeight: 1
                color: Tessora.Palette.line
            }
        }
        RowItem {
            objectName: "menuRemove"
            visible: !row.isPhone
            text: qsTr("移除")
            tint: Tessora.Palette.cinnabar
            onTriggered: app.removePeer(row.peerId)
        }
    }

    DropArea {
        id: dropArea
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: (drag) => { drag.accepted = drag.hasUrls }
        onDropped: (drop) => {
            if (app.dropOnPeer(row.peerId, drop.urls)) drop.acceptProposedAction()
        }
    }
}
