// Text styles in pixels, a step larger than the usual point sizes: Chinese
// text at 11 px is hard to read on ordinary screens.
pragma Singleton
import QtQuick

QtObject {
    readonly property string serif: "serif"
    readonly property string mono: "monospace"
    readonly property int title: 22
    readonly property int title2: 20
    readonly property int title3: 17
    readonly property int headline: 15
    readonly property int body: 14
    readonly property int callout: 13
    readonly property int subheadline: 13
    readonly property int caption: 12
    readonly property int caption2: 11
}
