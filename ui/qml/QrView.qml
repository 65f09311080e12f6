// A QR code on white with a hairline border, drawn without smoothing.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick

Rectangle {
    id: qr
    property string text
    property int codeSize: 200
    property int margin: 18
    readonly property string source: panes.qrSource(text)
    Accessible.role: Accessible.Graphic
    Accessible.description: text
    visible: source !== ""
    width: codeSize + 2 * margin
    height: width
    color: "white"
    radius: 12
    border.color: Tessora.Palette.line
    border.width: 1
    Image {
        id: image
        objectName: "qrImage"
        // Whole screen pixels per module, so that every module comes out the
        // same size; the white margin takes what is left over.
        readonly property int modules: Math.round(implicitWidth / 10)
        readonly property real side: modules > 0 && modules <= qr.codeSize
            ? Math.floor(qr.codeSize * Screen.devicePixelRatio / modules) * modules / Screen.devicePixelRatio
            : qr.codeSize
        x: Math.round((qr.width - side) / 2)
        y: x
        width: side
        height: side
        source: qr.source
        smooth: false
        mipmap: false
        fillMode: Image.Stretch
        cache: false
    }
}
