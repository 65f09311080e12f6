// The interface's fixed colours (sRGB, opaque).
pragma Singleton
import QtQuick

QtObject {
    readonly property color paper: Qt.rgba(0.97, 0.95, 0.92, 1)
    readonly property color sidebar: Qt.rgba(0.93, 0.90, 0.85, 1)
    readonly property color ink: Qt.rgba(0.12, 0.10, 0.08, 1)
    readonly property color muted: Qt.rgba(0.42, 0.38, 0.34, 1)
    readonly property color celadon: Qt.rgba(0.22, 0.47, 0.40, 1)
    readonly property color celadonSoft: Qt.rgba(0.82, 0.90, 0.86, 1)
    readonly property color cinnabar: Qt.rgba(0.75, 0.32, 0.18, 1)
    readonly property color card: Qt.rgba(1.00, 0.99, 0.97, 1)
    readonly property color line: Qt.rgba(0.82, 0.77, 0.70, 1)
    readonly property color bubbleOut: Qt.rgba(0.22, 0.47, 0.40, 1)
    readonly property color bubbleIn: Qt.rgba(1.00, 1.00, 1.00, 1)
    readonly property color chatBg: Qt.rgba(0.96, 0.94, 0.90, 1)
}
