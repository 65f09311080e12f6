// Placeholder: the page's title only, until its content is built.
PanePlaceholder {
    objectName: "addIPPane"
    paneTitle: "添加 IP"
}
