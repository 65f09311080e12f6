// Placeholder: the page's title only, until its content is built.
PanePlaceholder {
    objectName: "helpPane"
    paneTitle: "帮助"
}
