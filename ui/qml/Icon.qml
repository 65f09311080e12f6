// One of the window's line icons (icons/*.svg) in a colour.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick

Image {
    id: icon
    property string name
    property color tint: Tessora.Palette.ink
    property real size: 16
    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size * Screen.devicePixelRatio), Math.ceil(size * Screen.devicePixelRatio))
    // The colour as rrggbb: a "#" would end the address.
    source: name ? "image://icon/" + name + "?" + tint.toString().substring(1) : ""
    fillMode: Image.PreserveAspectFit
    smooth: true
}
