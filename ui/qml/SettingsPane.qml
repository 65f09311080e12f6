// Placeholder: the page's title only, until its content is built.
PanePlaceholder {
    objectName: "settingsPane"
    paneTitle: "设置"
}
