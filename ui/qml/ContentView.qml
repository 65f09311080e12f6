// The window's content: the sidebar, a hairline and the page the state
// names; the incoming card over everything while an offer waits.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Layouts

Item {
    id: root

    // Files dropped where no device row or conversation takes them.
    DropArea {
        objectName: "windowDrop"
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: (drag) => { drag.accepted = drag.hasUrls && app.windowTakesDrops() }
        onDropped: (drop) => {
            if (app.dropOnWindow(drop.urls)) drop.acceptProposedAction()
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        SidebarPane {
            objectName: "sidebar"
            Layout.preferredWidth: 292
            Layout.minimumWidth: 292
            Layout.maximumWidth: 292
            Layout.fillHeight: true
        }
        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: Tessora.Palette.line
        }
        Loader {
            objectName: "detail"
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: {
                switch (app.page) {
                case "chat": return app.selectedPeerId !== "" ? chatPane : welcomePane
                case "settings": return settingsPane
                case "phone": return phonePane
                case "store": return storePane
                case "addIP": return addIPPane
                case "history": return historyPane
                case "help": return helpPane
                default: return welcomePane
                }
            }
            // Over the conversation's lower end, clear of its header and input.
            SendFilesBanner {
                z: 10
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 132
            }
        }
    }

    Component { id: welcomePane; WelcomePane {} }
    Component { id: chatPane; ChatPane {} }
    Component { id: settingsPane; SettingsPane {} }
    Component { id: phonePane; PhonePane {} }
    Component { id: storePane; StorePane {} }
    Component { id: addIPPane; AddIPPane {} }
    Component { id: historyPane; HistoryPane {} }
    Component { id: helpPane; HelpPane {} }

    IncomingOverlay {
        objectName: "incomingOverlay"
        anchors.fill: parent
        // Up while an offer waits, whatever else the window opened since:
        // an offer hidden by a later page would expire unseen.
        visible: app.hasIncoming
    }

    // The window's paste: files go to the open conversation or the ticked
    // devices, text is sent unless a text field takes it itself.
    Shortcut {
        sequences: [StandardKey.Paste]
        onActivated: app.pasteToCurrent()
    }

    // The menu's commands, from anywhere in the window.
    Shortcut {
        objectName: "settingsShortcut"
        sequence: "Ctrl+,"
        onActivated: panes.postCommand("tessoraOpenSettings")
    }
    Shortcut {
        sequence: "Ctrl+Q"
        onActivated: panes.quitApp()
    }
}
