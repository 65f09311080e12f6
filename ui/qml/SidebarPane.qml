// The left column: title, this computer's name and addresses, the devices
// nearby, the several-devices send bar and the navigation rows.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Rectangle {
    id: pane
    color: Tessora.Palette.sidebar

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 4
            Text {
                textFormat: Text.PlainText
                text: "Tessora"
                Accessible.role: Accessible.Heading
                Accessible.name: text
                font.family: Fonts.serif
                font.pixelSize: Fonts.title
                font.weight: Font.DemiBold
                color: Tessora.Palette.ink
            }
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "refreshButton"
                implicitWidth: 28
                implicitHeight: 28
                iconName: "arrow-clockwise"
                iconSize: 15
                tint: Tessora.Palette.ink
                tip: qsTr("刷新附近设备")
                Accessible.description: qsTr("马上重新寻找附近的电脑和手机")
                contentItem: Item {
                    Icon {
                        anchors.centerIn: parent
                        name: "arrow-clockwise"
                        size: 15
                        tint: Tessora.Palette.ink
                    }
                }
                onClicked: app.refreshPeers()
            }
            // The application's menu: settings, help, quitting.
            PlainButton {
                id: menuButton
                objectName: "menuButton"
                implicitWidth: 28
                implicitHeight: 28
                tip: qsTr("菜单")
                Accessible.description: qsTr("设置、用法和退出Tessora")
                contentItem: Item {
                    Icon {
                        anchors.centerIn: parent
                        name: "line-3-horizontal"
                        size: 16
                        tint: Tessora.Palette.ink
                    }
                }
                onClicked: appMenu.open()
                AppMenu {
                    id: appMenu
                    objectName: "appMenu"
                    y: menuButton.height + 2
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            spacing: 3
            Text {
                textFormat: Text.PlainText
                objectName: "deviceName"
                text: app.deviceName
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                color: Tessora.Palette.ink
                font.pixelSize: Fonts.subheadline
                font.weight: Font.Medium
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
            TextEdit {
                textFormat: TextEdit.PlainText
                objectName: "addressLine"
                text: app.addressLine
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: Tessora.Palette.muted
                selectionColor: Tessora.Palette.celadonSoft
                selectedTextColor: Tessora.Palette.ink
                font.family: Fonts.mono
                font.pixelSize: Fonts.caption
                Layout.fillWidth: true
            }
            // Only what keeps other computers from finding this one; one
            // line, so the list below never jumps.
            Text {
                textFormat: Text.PlainText
                objectName: "sidebarNotice"
                visible: text !== ""
                text: app.sidebarNotice
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                color: Tessora.Palette.cinnabar
                font.pixelSize: Fonts.caption2
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 6
            Text {
                textFormat: Text.PlainText
                text: qsTr("附近的人")
                Accessible.role: Accessible.Heading
                Accessible.name: text
                color: Tessora.Palette.muted
                font.pixelSize: Fonts.caption
                font.weight: Font.DemiBold
            }
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "multiToggle"
                text: app.pickingMany ? qsTr("取消多选") : qsTr("发给多台")
                tint: Tessora.Palette.celadon
                fontSize: Fonts.caption
                onClicked: app.toggleMultiSelect()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Column {
                objectName: "emptyDevices"
                visible: !app.hasPeers
                width: parent.width
                padding: 20
                spacing: 6
                Text {
                    textFormat: Text.PlainText
                    text: qsTr("还没发现设备")
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    color: Tessora.Palette.ink
                    font.pixelSize: Fonts.subheadline
                    font.weight: Font.Medium
                }
                Text {
                    textFormat: Text.PlainText
                    width: parent.width - 40
                    objectName: "networkTip"
                    text: qsTr("两台电脑连同一 Wi-Fi 就能互相找到。%1").arg(app.networkTip)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    color: Tessora.Palette.muted
                    font.pixelSize: Fonts.caption
                    wrapMode: Text.Wrap
                    lineHeight: 1.2
                }
            }

            ListView {
                id: devices
                objectName: "deviceList"
                visible: app.hasPeers
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                spacing: 2
                clip: true
                model: app.peers
                Accessible.role: Accessible.List
                Accessible.name: qsTr("附近的人")
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { Accessible.name: qsTr("滚动设备列表") }
                // The row is a button, and a control keeps that role: the
                // list's item for a screen reader holds it.
                delegate: Item {
                    width: devices.width
                    implicitHeight: deviceRow.implicitHeight
                    Accessible.role: Accessible.ListItem
                    Accessible.name: deviceRow.Accessible.name
                    Accessible.description: deviceRow.Accessible.description
                    Accessible.selected: deviceRow.selected
                    DeviceRow {
                        id: deviceRow
                        anchors.fill: parent
                        peerId: model.peerId
                        name: model.name
                        online: model.online
                        selected: model.selected
                        preview: model.preview
                        favorite: model.favorite
                        ticked: model.checked
                        picking: app.pickingMany
                    }
                }
            }
        }

        AbstractButton {
            id: sendMany
            objectName: "sendManyButton"
            visible: app.pickingMany
            enabled: app.multiIDs.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 8
            topPadding: 10
            bottomPadding: 10
            text: app.multiIDs.length > 0 ? qsTr("发文件给已勾选的 %n 台", "发文件给已勾选的 %n 台", app.multiIDs.length) : qsTr("先勾选要发的电脑")
            contentItem: Text {
                textFormat: Text.PlainText
                text: sendMany.text
                color: "white"
                font.pixelSize: Fonts.subheadline
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
            }
            background: Rectangle {
                radius: 10
                color: sendMany.enabled ? Tessora.Palette.celadon : Tessora.Palette.muted
                opacity: sendMany.down ? 0.8 : 1
                FocusRing { control: sendMany; radius: 12 }
            }
            onClicked: app.pickAndSendMany()
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Tessora.Palette.line
        }

        // The pages, two to a row: the device list keeps the room.
        GridLayout {
            Layout.fillWidth: true
            Layout.margins: 6
            columns: 2
            columnSpacing: 2
            rowSpacing: 1
            Repeater {
                model: [
                    { icon: "gear", title: qsTr("设置"), page: "settings",
                      purpose: qsTr("这台电脑的名字、接收方式、口令和端口") },
                    { icon: "iphone", title: qsTr("手机来传"), page: "phone",
                      purpose: qsTr("显示给手机扫的码，手机和电脑互相传") },
                    { icon: "qrcode", title: qsTr("门店码"), page: "store",
                      purpose: qsTr("亮码让顾客把文件投到这台电脑") },
                    { icon: "plus-circle", title: qsTr("添加 IP"), page: "addIP",
                      purpose: qsTr("用 IP 添加对方") },
                    { icon: "clock", title: qsTr("收发记录"), page: "history",
                      purpose: qsTr("最近收到和发出的文件") },
                    { icon: "questionmark-circle", title: qsTr("帮助"), page: "help",
                      purpose: qsTr("用法说明") },
                    { icon: "folder", title: qsTr("打开接收箱"), page: "",
                      purpose: qsTr("在文件管理器里打开收到的文件所在的文件夹") }
                ]
                delegate: SidebarNav {
                    objectName: "nav-" + (modelData.page || "receiveFolder")
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    iconName: modelData.icon
                    title: modelData.title
                    purpose: modelData.purpose
                    selected: modelData.page !== "" && app.page === modelData.page
                    onClicked: modelData.page ? app.navigate(modelData.page) : app.openReceiveFolder()
                }
            }
        }
    }
}
