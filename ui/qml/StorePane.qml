// Placeholder: the page's title only, until its content is built.
PanePlaceholder {
    objectName: "storePane"
    paneTitle: "门店码"
}
