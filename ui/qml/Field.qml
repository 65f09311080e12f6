// A text field on the page colour with a rounded hairline. A secret field
// shows dots until its eye button is pressed, and keeps its text away from
// input-method prediction.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Controls.Basic

TextField {
    id: field
    property bool secret: false
    property bool revealed: false
    // The text was not taken (a port that is no port, say): the frame says so.
    property bool invalid: false
    // What the field is for, where the placeholder is only an example.
    property string label
    readonly property string accessibleLabel: label !== "" ? label : placeholderText
    Accessible.name: accessibleLabel
    // Qt gives a password field no name at all (so none can read the secret
    // out): a screen reader says its description instead.
    Accessible.description: secret ? accessibleLabel : label !== "" ? placeholderText : ""
    echoMode: secret && !revealed ? TextInput.Password : TextInput.Normal
    inputMethodHints: secret ? Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase : Qt.ImhNone
    color: Tessora.Palette.ink
    placeholderTextColor: Tessora.Palette.muted
    selectionColor: Tessora.Palette.celadonSoft
    selectedTextColor: Tessora.Palette.ink
    selectByMouse: true
    font.pixelSize: Fonts.body
    leftPadding: 10
    rightPadding: secret ? revealButton.width + 10 : 10
    topPadding: 7
    bottomPadding: 7
    background: Rectangle {
        color: Tessora.Palette.paper
        radius: 8
        border.width: field.invalid ? 2 : 1
        border.color: field.invalid ? Tessora.Palette.cinnabar
                                    : field.activeFocus ? Tessora.Palette.celadon : Tessora.Palette.line
    }

    PlainButton {
        id: revealButton
        objectName: "revealButton"
        visible: field.secret
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        text: field.revealed ? qsTr("隐藏") : qsTr("显示")
        fontSize: Fonts.caption
        tint: Tessora.Palette.celadon
        // Tab reaches it; a click leaves the keyboard in the field.
        focusPolicy: Qt.TabFocus
        Accessible.description: field.revealed ? qsTr("把这一栏的字藏起来") : qsTr("让这一栏的字显示出来")
        onClicked: field.revealed = !field.revealed
    }
}
