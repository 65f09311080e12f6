// Where the keyboard is: a celadon ring around the control that got the
// focus from the keyboard (a click does not light it). Goes inside the
// control's background, which covers the control.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick

Rectangle {
    property Item control
    // Negative: the ring sits outside the control.
    property real inset: -3
    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: inset
    radius: 10
    color: "transparent"
    border.color: Tessora.Palette.celadon
    border.width: 2
    visible: control !== null && control.visualFocus === true
}
