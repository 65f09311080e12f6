// Adding a computer by its address, where discovery does not reach.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

PaneFrame {
    id: pane
    objectName: "addIPPane"
    title: qsTr("用 IP 添加对方")

    Hint {
        Layout.topMargin: -6
        text: qsTr("对方窗口左边能看到自己的 IP。路由器如果拦了自动发现，填这个最稳。")
    }
    Field {
        objectName: "hostField"
        label: qsTr("对方的 IP")
        Layout.fillWidth: true
        Layout.maximumWidth: 360
        placeholderText: qsTr("例如 192.168.1.32")
        text: app.manualHost
        onTextEdited: app.manualHost = text
        onAccepted: if (addButton.enabled) app.addManual()
    }
    Field {
        objectName: "portField"
        Layout.fillWidth: true
        Layout.maximumWidth: 360
        placeholderText: qsTr("端口，默认 41789")
        text: app.manualPort
        onTextEdited: app.manualPort = text
        onAccepted: if (addButton.enabled) app.addManual()
    }
    SolidButton {
        id: addButton
        objectName: "addButton"
        text: qsTr("添加到左侧名单")
        color: Tessora.Palette.celadon
        // Spaces and tabs alone are no address.
        enabled: app.manualHost.replace(/[ \t]/g, "") !== ""
        opacity: enabled ? 1 : 0.5
        onClicked: app.addManual()
    }
}
