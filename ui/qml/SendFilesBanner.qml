// Files handed over from a file manager wait here until the user opens a
// device's conversation and presses 发送; nothing goes out before that.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: banner
    objectName: "sendFilesBanner"
    readonly property bool picked: app.page === "chat" && app.selectedPeerId !== "" && app.chatPeer.valid === true
    visible: app.pendingCount > 0
    width: Math.min(parent ? parent.width - 32 : 520, row.implicitWidth + 32)
    height: row.implicitHeight + 20
    radius: 12
    color: Tessora.Palette.card
    border.color: Tessora.Palette.cinnabar
    border.width: 1.5

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 12
        Text {
            textFormat: Text.PlainText
            objectName: "sendFilesText"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Layout.fillWidth: true
            text: banner.picked
                ? qsTr("把这 %n 个文件发给「%1」？", "把这 %n 个文件发给「%1」？", app.pendingCount).arg(app.chatPeer.name)
                : qsTr("选一台设备发送这 %n 个文件", "选一台设备发送这 %n 个文件", app.pendingCount)
            color: Tessora.Palette.ink
            font.pixelSize: Fonts.callout
            font.weight: Font.DemiBold
            elide: Text.ElideMiddle
        }
        SolidButton {
            objectName: "sendFilesButton"
            visible: banner.picked
            text: qsTr("发送")
            color: Tessora.Palette.cinnabar
            onClicked: app.sendPending()
        }
        SolidButton {
            objectName: "sendFilesCancel"
            text: qsTr("取消")
            color: Tessora.Palette.muted
            onClicked: app.cancelPending()
        }
    }
}
