// Phones: the web page's address as a code to scan, and how to use it.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

PaneFrame {
    id: pane
    objectName: "phonePane"
    title: qsTr("手机和电脑互相传")

    Text {
        textFormat: Text.PlainText
        Layout.topMargin: -10
        Layout.fillWidth: true
        text: qsTr("扫码打开网页就能传，不用装 App")
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        color: Tessora.Palette.muted
        font.pixelSize: Fonts.callout
        wrapMode: Text.Wrap
    }

    Repeater {
        model: [
            { number: 1, title: qsTr("电脑和手机"), body: qsTr("手机连同一 Wi-Fi，扫下面的码打开网页，页面一直开着。") },
            { number: 2, title: qsTr("两部手机互传"), body: qsTr("都扫这台电脑的码。一部发出去，另一部点「保存到手机」。电脑上也会留一份。") }
        ]
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Rectangle {
                Layout.alignment: Qt.AlignTop
                width: 22
                height: 22
                radius: 11
                color: Tessora.Palette.celadonSoft
                Text {
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: modelData.number
                    color: Tessora.Palette.celadon
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    textFormat: Text.PlainText
                    text: modelData.title
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                    color: Tessora.Palette.ink
                    font.pixelSize: Fonts.subheadline
                    font.weight: Font.DemiBold
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: modelData.body
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    color: Tessora.Palette.muted
                    font.pixelSize: Fonts.callout
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    Card {
        objectName: "phoneCard"
        spacing: 12
        QrView {
            objectName: "phoneQr"
            Accessible.name: qsTr("手机网页的二维码")
            Layout.alignment: Qt.AlignHCenter
            text: panes.phoneURL
            codeSize: 200
            margin: 18
        }
        TextEdit {
            textFormat: TextEdit.PlainText
            objectName: "phoneURL"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            // A narrow window breaks the address rather than cutting it off.
            Layout.fillWidth: true
            horizontalAlignment: TextEdit.AlignHCenter
            wrapMode: TextEdit.WrapAnywhere
            text: panes.phoneURL
            readOnly: true
            selectByMouse: true
            color: Tessora.Palette.ink
            selectionColor: Tessora.Palette.celadonSoft
            selectedTextColor: Tessora.Palette.ink
            font.family: Fonts.mono
            font.pixelSize: 13
        }
        // Whether a phone has come, while this page waits for one.
        Text {
            textFormat: Text.PlainText
            objectName: "phoneStatus"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Layout.alignment: Qt.AlignHCenter
            visible: text !== ""
            text: panes.phoneLive ? qsTr("手机已连通") : (panes.waitingForPhone ? qsTr("等手机扫码…") : "")
            color: panes.phoneLive ? Tessora.Palette.celadon : Tessora.Palette.muted
            font.pixelSize: Fonts.caption
        }
        SolidButton {
            id: copyButton
            objectName: "copyURLButton"
            // Says so for a moment after copying: the clipboard shows nothing.
            property bool copied: false
            Layout.alignment: Qt.AlignHCenter
            text: copied ? qsTr("已复制") : qsTr("复制网址")
            color: Tessora.Palette.celadon
            onClicked: {
                panes.copyPhoneURL()
                copied = true
                copiedTimer.restart()
            }
            Timer {
                id: copiedTimer
                interval: 2000
                onTriggered: copyButton.copied = false
            }
        }
        // Phones that scanned before must scan the new code; the old address stops working.
        SolidButton {
            objectName: "renewLinkButton"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("换新地址")
            color: Tessora.Palette.muted
            onClicked: panes.renewPhoneLink()
        }
        Text {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("换了以后，旧地址作废，手机要重新扫码")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            color: Tessora.Palette.muted
            font.pixelSize: Fonts.caption
        }
    }
}
