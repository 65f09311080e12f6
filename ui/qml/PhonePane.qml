// Placeholder: the page's title only, until its content is built.
PanePlaceholder {
    objectName: "phonePane"
    paneTitle: "手机来传"
}
