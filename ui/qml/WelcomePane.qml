// The page before any conversation is chosen.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick

Rectangle {
    objectName: "welcomePane"
    color: Tessora.Palette.paper

    Column {
        anchors.centerIn: parent
        spacing: 18
        width: Math.min(parent.width - 48, 420)

        Item {
            width: 120
            height: 120
            anchors.horizontalCenter: parent.horizontalCenter
            Rectangle {
                anchors.centerIn: parent
                width: 120; height: 120; radius: 60
                color: Qt.rgba(Tessora.Palette.celadon.r, Tessora.Palette.celadon.g, Tessora.Palette.celadon.b, 0.18)
            }
            Rectangle {
                anchors.centerIn: parent
                width: 80; height: 80; radius: 40
                color: Qt.rgba(Tessora.Palette.celadon.r, Tessora.Palette.celadon.g, Tessora.Palette.celadon.b, 0.28)
            }
            Rectangle {
                anchors.centerIn: parent
                width: 16; height: 16; radius: 8
                color: Tessora.Palette.celadon
            }
        }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: qsTr("选左边一个人，就能发文件或说话")
            Accessible.role: Accessible.Heading
            Accessible.name: text
            color: Tessora.Palette.ink
            font.pixelSize: Fonts.title3
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            textFormat: Text.PlainText
            width: Math.min(parent.width, 360)
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("和聊天软件一样：左边是附近设备，右边拖文件进去，或打字发送。手机扫码连通后，右边会自动出现聊天窗口。")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            color: Tessora.Palette.muted
            font.pixelSize: Fonts.callout
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            lineHeight: 1.25
        }
    }
}
