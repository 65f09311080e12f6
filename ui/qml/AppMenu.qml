// The application's commands: settings, help and quitting, each with its
// keyboard shortcut shown (the shortcuts themselves work window-wide).
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic

Menu {
    id: menu
    padding: 4
    title: qsTr("菜单")
    // What a screen reader calls the menu: its item is a page, named by its title.
    Component.onCompleted: contentItem.parent.title = title
    background: Rectangle {
        implicitWidth: 200
        color: Tessora.Palette.card
        radius: 10
        border.color: Tessora.Palette.line
        border.width: 1
    }

    component CommandItem: MenuItem {
        id: item
        property string keys
        contentItem: Item {
            implicitWidth: label.implicitWidth + keyLabel.implicitWidth + 32
            implicitHeight: label.implicitHeight + 6
            Text {
                textFormat: Text.PlainText
                id: label
                anchors.verticalCenter: parent.verticalCenter
                text: item.text
                color: Tessora.Palette.ink
                font.pixelSize: Fonts.body
            }
            Text {
                textFormat: Text.PlainText
                id: keyLabel
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: item.keys
                color: Tessora.Palette.muted
                font.pixelSize: Fonts.caption
            }
        }
        background: Rectangle {
            radius: 6
            color: item.highlighted ? Tessora.Palette.celadonSoft : "transparent"
        }
    }

    CommandItem {
        objectName: "menuSettings"
        text: qsTr("设置…")
        keys: "Ctrl+,"
        onTriggered: panes.postCommand("tessoraOpenSettings")
    }
    CommandItem {
        objectName: "menuHelp"
        text: qsTr("Tessora用法")
        onTriggered: panes.postCommand("tessoraOpenHelp")
    }
    MenuSeparator {
        contentItem: Rectangle {
            implicitHeight: 1
            color: Tessora.Palette.line
        }
    }
    CommandItem {
        objectName: "menuQuit"
        text: qsTr("退出Tessora")
        keys: "Ctrl+Q"
        onTriggered: panes.quitApp()
    }
}
