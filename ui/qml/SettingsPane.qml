// Settings: every field writes its setting the moment it changes.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

PaneFrame {
    id: pane
    objectName: "settingsPane"
    title: qsTr("设置")
    titleSize: 28

    // The port as typed; the setting follows only when it is a usable port.
    property string portText
    property bool portTaken: true
    // The result of "填入正在用的 Wi-Fi", for this pane only.
    property string wifiHint
    property bool wifiFilled: false
    property bool filling: false

    Component.onCompleted: portText = panes.settingsAppeared()
    Connections {
        target: panes
        // Not a binding: another setting changing must not wipe a secret being typed.
        function onChanged() {
            if (!pinField.activeFocus) pinField.text = panes.pin
            if (!wifiPasswordField.activeFocus) wifiPasswordField.text = panes.storeWifiPassword
        }
    }

    // One step of the connections stepper.
    component StepButton: AbstractButton {
        id: step
        property string label
        property string purpose
        Accessible.name: purpose
        implicitWidth: 30
        implicitHeight: 26
        opacity: enabled ? 1 : 0.4
        contentItem: Text {
            textFormat: Text.PlainText
            text: step.label
            color: Tessora.Palette.ink
            font.pixelSize: Fonts.headline
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 6
            color: step.down ? Tessora.Palette.celadonSoft : Tessora.Palette.paper
            border.color: Tessora.Palette.line
            border.width: 1
            FocusRing { control: step; radius: 8 }
        }
    }

    Connections {
        target: panes
        function onWifiFilled(name) {
            if (!pane.filling) return
            pane.filling = false
            pane.wifiFilled = name !== ""
            pane.wifiHint = name !== ""
                ? qsTr("已填入「%1」。密码还要自己填。").arg(name)
                : qsTr("没读到当前网络名称：Wi-Fi 名称从 NetworkManager 读取，请确认这台电脑已用 Wi-Fi 连上网络，或者自己填。")
        }
    }

    Card {
        title: qsTr("这台电脑叫什么")
        Field {
            objectName: "deviceNameField"
            label: qsTr("这台电脑叫什么")
            Layout.fillWidth: true
            placeholderText: qsTr("例如 客厅的电脑")
            text: panes.deviceName
            onTextEdited: panes.deviceName = text
        }
    }

    Card {
        title: qsTr("收到的文件放哪里")
        TextEdit {
            textFormat: TextEdit.PlainText
            objectName: "receiveFolderText"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Layout.fillWidth: true
            text: panes.receiveFolder
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            color: Tessora.Palette.ink
            selectionColor: Tessora.Palette.celadonSoft
            selectedTextColor: Tessora.Palette.ink
            font.family: Fonts.mono
            font.pixelSize: Fonts.callout
        }
        SolidButton {
            objectName: "pickFolderButton"
            text: qsTr("更换文件夹")
            color: Tessora.Palette.celadon
            onClicked: panes.pickReceiveFolder()
        }
    }

    Card {
        title: qsTr("接收方式")
        Text {
            textFormat: Text.PlainText
            text: qsTr("别人发来时")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            color: Tessora.Palette.ink
            font.pixelSize: Fonts.subheadline
            font.weight: Font.Medium
        }
        ButtonGroup { id: receiveGroup }
        Repeater {
            model: panes.receiveModes
            Radio {
                objectName: "receiveMode-" + modelData.value
                Layout.fillWidth: true
                text: modelData.label
                ButtonGroup.group: receiveGroup
                checked: panes.receiveMode === modelData.value
                onToggled: if (checked) panes.receiveMode = modelData.value
            }
        }
        Hint { text: qsTr("收藏的人可在左侧名单上右键添加。选「只自动收收藏的人」时，其他人发来仍会先问你。") }
        Field {
            id: pinField
            objectName: "pinField"
            Layout.fillWidth: true
            secret: true
            placeholderText: qsTr("口令（可空）")
            // Secrets go to the keyring, a slow call: once per edit (or when the
            // pane goes with the field still focused), not per key.
            Component.onCompleted: text = panes.pin
            onEditingFinished: if (text !== panes.pin) panes.pin = text
            Component.onDestruction: if (text !== panes.pin) panes.pin = text
        }
        Hint { text: qsTr("对方要填一样的口令") }
    }

    Card {
        title: qsTr("谁能发现我")
        Text {
            textFormat: Text.PlainText
            text: qsTr("发现范围")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            color: Tessora.Palette.ink
            font.pixelSize: Fonts.subheadline
            font.weight: Font.Medium
        }
        ButtonGroup { id: discoverGroup }
        Repeater {
            model: panes.discoverModes
            Radio {
                objectName: "discoverMode-" + modelData.value
                Layout.fillWidth: true
                text: modelData.label
                ButtonGroup.group: discoverGroup
                checked: panes.discoverMode === modelData.value
                onToggled: if (checked) panes.discoverMode = modelData.value
            }
        }
        Hint { text: qsTr("「不广播」后，别人自动找不到你，仍可用「添加 IP」连上。") }
    }

    Card {
        title: qsTr("文字")
        Toggle {
            objectName: "autoCopySwitch"
            Layout.fillWidth: true
            text: qsTr("收到文字后自动复制到剪贴板")
            checked: panes.autoCopyText
            onToggled: panes.autoCopyText = checked
        }
        Hint { text: qsTr("适合发验证码、网盘链接。聊天里也可点「发剪贴板」。") }
    }

    Card {
        title: qsTr("门店码（打印店）")
        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            text: qsTr("柜台点「门店码」就会亮。填了下面的 Wi-Fi，亮码页会多一个连网码。连网码请用手机自带相机扫，不要用微信。")
            color: Tessora.Palette.ink
            font.pixelSize: Fonts.callout
            wrapMode: Text.Wrap
            lineHeight: 1.2
        }
        Field {
            objectName: "wifiNameField"
            Layout.fillWidth: true
            placeholderText: qsTr("店里 Wi-Fi 名称")
            text: panes.storeWifiName
            onTextEdited: panes.storeWifiName = text
        }
        Field {
            id: wifiPasswordField
            objectName: "wifiPasswordField"
            Layout.fillWidth: true
            secret: true
            placeholderText: qsTr("店里 Wi-Fi 密码，没有密码就空着")
            Component.onCompleted: text = panes.storeWifiPassword
            onEditingFinished: if (text !== panes.storeWifiPassword) panes.storeWifiPassword = text
            Component.onDestruction: if (text !== panes.storeWifiPassword) panes.storeWifiPassword = text
        }
        SolidButton {
            objectName: "fillWifiButton"
            text: qsTr("填入正在用的 Wi-Fi")
            color: Tessora.Palette.celadon
            onClicked: {
                pane.filling = true
                panes.fillCurrentWifi()
            }
        }
        Text {
            textFormat: Text.PlainText
            objectName: "wifiHint"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            visible: pane.wifiHint !== ""
            Layout.fillWidth: true
            text: pane.wifiHint
            color: pane.wifiFilled ? Tessora.Palette.celadon : Tessora.Palette.cinnabar
            font.pixelSize: Fonts.caption
            wrapMode: Text.Wrap
        }
        Hint { text: qsTr("连网码只显示在店里电脑上，不会发到中转。") }

        // "高级（一般不用填）", folded until asked for.
        AbstractButton {
            id: advanced
            objectName: "advancedToggle"
            property bool expanded: false
            Accessible.name: qsTr("高级（一般不用填）")
            Accessible.checkable: true
            Accessible.checked: expanded
            Layout.fillWidth: true
            onClicked: expanded = !expanded
            background: Item {
                FocusRing { control: advanced; radius: 6 }
            }
            contentItem: Row {
                spacing: 6
                Text {
                    textFormat: Text.PlainText
                    text: advanced.expanded ? "▾" : "▸"
                    color: Tessora.Palette.muted
                    font.pixelSize: Fonts.callout
                }
                Text {
                    textFormat: Text.PlainText
                    text: qsTr("高级（一般不用填）")
                    color: Tessora.Palette.ink
                    font.pixelSize: Fonts.callout
                    font.weight: Font.Medium
                }
            }
        }
        ColumnLayout {
            visible: advanced.expanded
            Layout.fillWidth: true
            Layout.leftMargin: 16
            spacing: 8
            Field {
                objectName: "relayField"
                Layout.fillWidth: true
                placeholderText: qsTr("中转网址，可空")
                text: panes.storeRelayURL
                onTextEdited: panes.storeRelayURL = text
            }
            Field {
                objectName: "publicField"
                Layout.fillWidth: true
                placeholderText: qsTr("外网地址，可空")
                text: panes.storePublicURL
                onTextEdited: panes.storePublicURL = text
            }
            Hint { text: qsTr("中转只给顾客指路，文件直达店里电脑，不走服务器流量。店里电脑要一直亮着码。只有会弄电脑的人才填。") }
        }
    }

    Card {
        title: qsTr("语言")
        ButtonGroup { id: languageGroup }
        Repeater {
            model: panes.languages
            Radio {
                objectName: "language-" + modelData.value
                Layout.fillWidth: true
                text: modelData.label
                ButtonGroup.group: languageGroup
                checked: panes.language === modelData.value
                onToggled: if (checked) panes.language = modelData.value
            }
        }
        Hint { text: qsTr("跟随系统：按 LANGUAGE、LC_ALL、LC_MESSAGES、LANG 决定；中文环境和 C 用中文，其他用英文。改了马上生效。") }
    }

    Card {
        title: qsTr("开机与驻留")
        Toggle {
            objectName: "launchSwitch"
            Layout.fillWidth: true
            text: qsTr("开机后自动打开Tessora")
            checked: panes.launchAtLogin
            onToggled: panes.launchAtLogin = checked
        }
        Hint { text: qsTr("关掉窗口后，Tessora仍在后台接收文件。桌面有系统托盘时，点顶栏或任务栏上的Tessora图标可再打开窗口；没有托盘时，再启动一次Tessora就会打开窗口。要退出请选「退出Tessora」。") }
    }

    Card {
        title: qsTr("传输")
        RowLayout {
            spacing: 10
            Text {
                textFormat: Text.PlainText
                text: qsTr("端口")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
                color: Tessora.Palette.ink
                font.pixelSize: Fonts.body
            }
            Field {
                objectName: "portField"
                label: qsTr("端口")
                Layout.preferredWidth: 80
                placeholderText: "41789"
                text: pane.portText
                // A number on the way to the one being typed may already
                // have been taken; an unusable text shows it was not.
                invalid: text.length > 0 && !pane.portTaken
                onTextEdited: {
                    pane.portText = text
                    pane.portTaken = panes.typePort(text)
                }
            }
        }
        RowLayout {
            spacing: 8
            Text {
                id: connectionsLabel
                textFormat: Text.PlainText
                objectName: "connectionsLabel"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: qsTr("大文件走 %n 路一起传", "大文件走 %n 路一起传", panes.maxConnections)
                color: Tessora.Palette.ink
                font.pixelSize: Fonts.body
            }
            StepButton {
                objectName: "connectionsDown"
                label: "−"
                purpose: qsTr("少一路")
                Accessible.description: connectionsLabel.text
                enabled: panes.maxConnections > 1
                onClicked: panes.maxConnections = panes.maxConnections - 1
            }
            StepButton {
                objectName: "connectionsUp"
                label: "+"
                purpose: qsTr("多一路")
                Accessible.description: connectionsLabel.text
                enabled: panes.maxConnections < 16
                onClicked: panes.maxConnections = panes.maxConnections + 1
            }
        }
        Hint { text: qsTr("改了名字或端口后点保存。Wi-Fi 一般 4～8 路就够快。电脑之间传文件已加密，每块用 SHA-256 核对。旧版Tessora连不上。") }
    }

    SolidButton {
        objectName: "saveButton"
        text: qsTr("保存并开始寻找设备")
        color: Tessora.Palette.cinnabar
        onClicked: panes.saveAndStart(pane.portText)
    }
    Text {
        textFormat: Text.PlainText
        text: "Tessora " + panes.version
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        color: Tessora.Palette.muted
        font.pixelSize: Fonts.caption
    }
}
