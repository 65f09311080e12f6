// The store code: customers scan it to drop files onto this computer.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

PaneFrame {
    id: pane
    objectName: "storePane"
    title: qsTr("门店码")

    property string wifiHint
    property bool wifiFilled: false
    property bool filling: false
    readonly property color wifiHintColor: wifiFilled ? Tessora.Palette.celadon : Tessora.Palette.cinnabar

    Connections {
        target: panes
        function onWifiFilled(name) {
            if (!pane.filling) return
            pane.filling = false
            pane.wifiFilled = name !== ""
            pane.wifiHint = name !== ""
                ? qsTr("已填入「%1」。密码请到设置里填。").arg(name)
                : qsTr("没读到当前网络名称：Wi-Fi 名称从 NetworkManager 读取，请确认这台电脑已用 Wi-Fi 连上网络，或到设置里自己填。")
        }
    }

    component StoreQRCard: ColumnLayout {
        property string title
        property string caption
        property string alert
        property string code
        // The code's own test, not qr.visible: that is false while the row is
        // hidden, which would keep a card hidden once a code is lit later.
        visible: qr.source !== ""
        spacing: 8
        Layout.alignment: Qt.AlignTop
        Layout.maximumWidth: 240
        Text {
            textFormat: Text.PlainText
            objectName: "qrCardTitle"
            Accessible.role: Accessible.Heading
            Accessible.name: text
            Layout.alignment: Qt.AlignHCenter
            text: parent.title
            color: Tessora.Palette.ink
            font.pixelSize: Fonts.subheadline
            font.weight: Font.DemiBold
        }
        QrView {
            id: qr
            Accessible.name: parent.title
            Layout.alignment: Qt.AlignHCenter
            text: parent.code
            codeSize: 180
            margin: 16
        }
        Text {
            textFormat: Text.PlainText
            objectName: "qrCardCaption"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Layout.fillWidth: true
            text: parent.caption
            color: Tessora.Palette.muted
            font.pixelSize: Fonts.caption
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            textFormat: Text.PlainText
            visible: text !== ""
            Layout.fillWidth: true
            text: parent.alert
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            color: Tessora.Palette.cinnabar
            font.pixelSize: Fonts.caption
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }

    component FillWifiButton: SolidButton {
        text: qsTr("填入正在用的 Wi-Fi")
        color: Tessora.Palette.celadon
        onClicked: {
            pane.filling = true
            panes.fillCurrentWifi()
        }
    }

    Text {
        textFormat: Text.PlainText
        Layout.topMargin: -6
        Layout.fillWidth: true
        text: qsTr("柜台亮码，顾客扫了把文件投到这台电脑。连网码请用手机自带相机扫，不要用微信。连上后再用微信扫传文件码。")
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        color: Tessora.Palette.muted
        font.pixelSize: Fonts.callout
        wrapMode: Text.Wrap
        lineHeight: 1.2
    }
    Text {
        textFormat: Text.PlainText
        objectName: "reachHint"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        visible: panes.reachHint !== ""
        Layout.fillWidth: true
        text: panes.reachHint
        color: panes.reachesByMobileData ? Tessora.Palette.celadon : Tessora.Palette.ink
        font.pixelSize: Fonts.callout
        wrapMode: Text.Wrap
    }
    Text {
        textFormat: Text.PlainText
        objectName: "storeNotice"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        visible: panes.storeNotice !== ""
        Layout.fillWidth: true
        text: panes.storeNotice
        color: Tessora.Palette.cinnabar
        font.pixelSize: Fonts.callout
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
    }
    Text {
        textFormat: Text.PlainText
        objectName: "storeError"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        visible: panes.errorText !== ""
        Layout.fillWidth: true
        text: panes.errorText
        color: Tessora.Palette.cinnabar
        font.pixelSize: Fonts.callout
        wrapMode: Text.Wrap
    }

    // ---- with a code lit ----
    RowLayout {
        objectName: "storeCodes"
        visible: panes.hasSession
        Layout.alignment: Qt.AlignHCenter
        spacing: 28
        StoreQRCard {
            objectName: "joinCard"
            visible: panes.joinCode !== "" && panes.qrSource(panes.joinCode) !== ""
            title: qsTr("1. 连网码")
            caption: qsTr("店里网：%1").arg(panes.storeWifiName)
            alert: qsTr("请用手机自带「相机」扫，不要用微信。微信会显示一串英文，连不上网。")
            code: panes.joinCode
        }
        StoreQRCard {
            objectName: "sessionCard"
            title: panes.joinCode !== "" ? qsTr("2. 传文件码") : qsTr("门店码")
            caption: panes.joinCode !== "" ? qsTr("连上店里网后，可用微信扫") : qsTr("扫了把文件发到这台电脑")
            code: panes.sessionURL
        }
    }
    ColumnLayout {
        objectName: "noJoinCode"
        visible: panes.hasSession && panes.joinCode === ""
        Layout.alignment: Qt.AlignHCenter
        spacing: 8
        Text {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("想让顾客扫一下就连上网，先填店里 Wi-Fi 名称。")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            color: Tessora.Palette.muted
            font.pixelSize: Fonts.caption
        }
        FillWifiButton {
            objectName: "fillWifiButton"
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            textFormat: Text.PlainText
            visible: pane.wifiHint !== ""
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 420
            text: pane.wifiHint
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            color: pane.wifiHintColor
            font.pixelSize: Fonts.caption
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
    }
    Card {
        visible: panes.hasSession
        padding: 12
        Layout.fillWidth: false
        Layout.maximumWidth: 420
        Layout.alignment: Qt.AlignHCenter
        TextEdit {
            textFormat: TextEdit.PlainText
            objectName: "sessionURL"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Layout.maximumWidth: 396
            text: panes.sessionURL
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            color: Tessora.Palette.ink
            selectionColor: Tessora.Palette.celadonSoft
            selectedTextColor: Tessora.Palette.ink
            font.family: Fonts.mono
            font.pixelSize: 13
        }
    }
    Text {
        textFormat: Text.PlainText
        objectName: "sessionPin"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        visible: panes.hasSession
        Layout.alignment: Qt.AlignHCenter
        text: qsTr("口令 %1  ·  两小时后作废").arg(panes.sessionPin)
        color: Tessora.Palette.muted
        font.pixelSize: Fonts.caption
    }
    RowLayout {
        visible: panes.hasSession
        Layout.alignment: Qt.AlignHCenter
        spacing: 12
        SolidButton {
            objectName: "renewButton"
            text: qsTr("换一个码")
            color: Tessora.Palette.celadon
            onClicked: panes.renewStore()
        }
        SolidButton {
            objectName: "endButton"
            text: qsTr("结束本次")
            color: Tessora.Palette.muted
            onClicked: panes.closeStore()
        }
    }
    ColumnLayout {
        objectName: "sessionFiles"
        Accessible.role: Accessible.List
        Accessible.name: sessionFileCount.text
        visible: panes.hasSession && panes.sessionFileCount > 0
        Layout.fillWidth: true
        spacing: 4
        Text {
            id: sessionFileCount
            textFormat: Text.PlainText
            objectName: "sessionFileCount"
            Accessible.role: Accessible.Heading
            Accessible.name: text
            text: qsTr("这次收到 %n 个文件", "这次收到 %n 个文件", panes.sessionFileCount)
            color: Tessora.Palette.ink
            font.pixelSize: Fonts.callout
            font.weight: Font.DemiBold
        }
        Repeater {
            objectName: "sessionFileNames"
            model: panes.sessionFileNames
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: modelData
                Accessible.role: Accessible.ListItem
                Accessible.name: text
                color: Tessora.Palette.ink
                font.pixelSize: Fonts.callout
                elide: Text.ElideMiddle
            }
        }
    }

    // ---- without a code ----
    ColumnLayout {
        objectName: "noSession"
        visible: !panes.hasSession
        Layout.fillWidth: true
        spacing: 10
        FillWifiButton { objectName: "fillWifiButtonIdle" }
        Text {
            textFormat: Text.PlainText
            visible: pane.wifiHint !== ""
            Layout.fillWidth: true
            text: pane.wifiHint
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            color: pane.wifiHintColor
            font.pixelSize: Fonts.caption
            wrapMode: Text.Wrap
        }
        SolidButton {
            objectName: "openStoreButton"
            text: qsTr("亮码开始收文件")
            color: Tessora.Palette.cinnabar
            // While a relay is still asked, a second press would open a second code.
            enabled: !panes.storeOpening
            onClicked: panes.openStore()
        }
    }
}
