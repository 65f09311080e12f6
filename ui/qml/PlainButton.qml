// A borderless button: an optional icon and a label, on an optional fill.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic

AbstractButton {
    id: button
    property string iconName
    property real iconSize: fontSize + 2
    property color tint: Tessora.Palette.ink
    property int fontSize: Fonts.subheadline
    property int fontWeight: Font.Medium
    property color fill: "transparent"
    property string tip
    hoverEnabled: true
    ToolTip.visible: tip !== "" && hovered
    ToolTip.text: tip
    ToolTip.delay: 600
    opacity: enabled ? 1 : 0.5
    // An icon alone says nothing to a screen reader: its tool tip names it.
    Accessible.name: text !== "" ? text : tip
    Accessible.description: text !== "" ? tip : ""

    contentItem: Row {
        spacing: 6
        Icon {
            visible: button.iconName !== ""
            name: button.iconName
            tint: button.tint
            size: button.iconSize
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            textFormat: Text.PlainText
            visible: button.text !== ""
            text: button.text
            color: button.tint
            font.pixelSize: button.fontSize
            font.weight: button.fontWeight
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        color: button.fill
        radius: 8
        opacity: button.down ? 0.7 : 1
        FocusRing { control: button; radius: 10 }
    }
}
