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

    // The keyboard moving to a control out of view brings it into view: Tab
    // through a long pane shows where it is.
    readonly property Item focusedItem: Window.activeFocusItem
    onFocusedItemChanged: reveal(focusedItem)
    function reveal(item) {
        var inside = item
        while (inside && inside !== column) inside = inside.parent
        var flick = scroll.contentItem
        if (!inside || !flick) return
        var top = item.mapToItem(column, 0, 0).y + column.y
        var bottom = top + item.height
        var y = flick.contentY
        if (top < y) y = top - 12
        else if (bottom > y + flick.height) y = bottom - flick.height + 12
        flick.contentY = Math.max(0, Math.min(y, flick.contentHeight - flick.height))
    }

    ScrollView {
        id: scroll
        objectName: "paneScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        contentHeight: column.implicitHeight + 52
        clip: true
        // The style's bar where the style puts it, with a name; nothing is
        // ever wider than the view, so no sideways bar.
        ScrollBar.vertical: ScrollBar {
            parent: scroll
            x: scroll.mirrored ? 0 : scroll.width - width
            y: scroll.topPadding
            height: scroll.availableHeight
            Accessible.name: qsTr("滚动这一页")
        }
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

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
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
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
