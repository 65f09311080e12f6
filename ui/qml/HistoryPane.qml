// Placeholder: the page's title only, until its content is built.
PanePlaceholder {
    objectName: "historyPane"
    paneTitle: "收发记录"
}
