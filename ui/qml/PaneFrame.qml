// A pane of the right-hand side: a scrolling column on the page background
// under a serif title; `accessory` sits at the title's right.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

Rectangle {
    id: frame
    property string title
    property int titleSize: 26
    property alias accessory: accessorySlot.data
    property int spacing: 14
    default property alias content: column.data
    color: Tessora.Palette.paper

    ScrollView {
        id: scroll
        objectName: "paneScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        contentHeight: column.implicitHeight + 52
        clip: true

        ColumnLayout {
            id: column
            x: 28
            y: 24
            width: scroll.availableWidth - 56
            spacing: frame.spacing

            RowLayout {
                Layout.fillWidth: true
                Layout.bottomMargin: 4
                Text {
                    textFormat: Text.PlainText
                    objectName: "paneTitle"
                    text: frame.title
                    color: Tessora.Palette.ink
                    font.family: Fonts.serif
                    font.pixelSize: frame.titleSize
                    font.weight: Font.DemiBold
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                }
                Item {
                    id: accessorySlot
                    implicitWidth: childrenRect.width
                    implicitHeight: childrenRect.height
                }
            }
        }
    }
}
