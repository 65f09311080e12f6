// How to use Tessora, in six cards; the last one is about this desktop.
import "." as Tessora  // Tessora.Palette: QtQuick has a Palette type of its own
import QtQuick
import QtQuick.Layouts

PaneFrame {
    objectName: "helpPane"
    title: qsTr("用法说明")
    titleSize: 28

    Text {
        textFormat: Text.PlainText
        objectName: "helpIntro"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Layout.topMargin: -6
        Layout.fillWidth: true
        text: qsTr("Tessora主要在同一局域网里用。电脑之间传文件已加密。打印店可用门店码：先让顾客连店里 Wi-Fi 再扫最稳。")
        color: Tessora.Palette.muted
        font.pixelSize: Fonts.callout
        wrapMode: Text.Wrap
        lineHeight: 1.2
    }

    Repeater {
        model: [
            { title: qsTr("电脑和电脑"), paragraphs: [
                qsTr("两边连同一个 Wi-Fi，都打开Tessora。左边点对方，把文件拖进去，或点「发文件/文件夹」。也可以打字发消息。"),
                qsTr("第一次见面看聊天标题下的四位见面码，两边应一样，避免连错邻居电脑。"),
                app.networkTip] },
            { title: qsTr("手机和电脑"), paragraphs: [
                qsTr("电脑点左侧「手机来传」，手机扫码打开网页，页面一直开着。"),
                qsTr("手机发给电脑：在网页上选文件即可。电脑发给手机：电脑左边点「手机网页」，发文件或文字，手机上点「保存到手机」。")] },
            { title: qsTr("门店码"), paragraphs: [
                qsTr("打印店、图文店：柜台点「门店码」亮码。顾客用微信或相机扫，把文件投到店里电脑，不用加好友。"),
                qsTr("连网码请用手机自带相机扫，不要用微信。微信扫出会显示一串英文，连不上网。连上后再扫传文件码。也可在设置里填店里 Wi-Fi：亮码页会多一个连网码。"),
                qsTr("若用自己的中转：只给顾客指路，文件直达店里电脑，不走服务器流量。店里电脑要一直亮着码。码两小时作废，也可换码、结束。文件进接收箱。")] },
            { title: qsTr("手机和手机"), paragraphs: [
                qsTr("没有单独的手机 App。两部手机都连同一个 Wi-Fi，都扫同一台电脑的码，网页不要关。"),
                qsTr("一部手机选文件发出去，另一部手机下面会出现「另一部手机发来的文件」，点「保存到手机」。电脑接收箱里也会留一份。"),
                qsTr("必须有一台电脑开着Tessora当中转。关掉电脑或关掉网页，就传不成。")] },
            { title: qsTr("常用技巧"), paragraphs: [
                qsTr("关掉窗口不会退出：Tessora留在后台继续接收，怎样再打开窗口见下面的「在 Linux 上」。托盘菜单里可直接「发给」在线设备。"),
                qsTr("设置里可开机自启，也可选择每次都问、自动收下、只自动收收藏的人，或全部拒收。谁能发现我可选所有人、仅收藏、关闭。"),
                qsTr("发给离线的电脑，等对方上线会自动发出。传到一半断了或换了 Wi-Fi，会自动接着传，已传过的部分会跳过。每块文件用 SHA-256 核对，传坏了会重传这一块。"),
                qsTr("点「发给多台」可一次发给好几台。聊天里粘贴文件会发出去；点「发剪贴板」可把验证码发到对面。"),
                qsTr("电脑之间全程加密，每块用 SHA-256 核对。两边都要是本版本，旧版会提示升级。")] },
            { title: qsTr("在 Linux 上"), paragraphs: [
                qsTr("桌面有系统托盘时（任务栏或顶栏上的Tessora图标）：关掉窗口后点图标可再打开，右键菜单里可直接「发给」在线设备。"),
                qsTr("没有托盘的桌面（比如默认设置的 GNOME）：关掉窗口后Tessora照样在后台接收。要回到窗口，从应用列表或命令行再启动一次Tessora，就会打开原来的窗口。"),
                qsTr("要退出：左上方的菜单按钮或托盘菜单里选「退出Tessora」，也可以按 Ctrl+Q。"),
                qsTr("收到的文件在接收箱 %1，点左侧「打开接收箱」就能打开，设置里可以换文件夹。").arg(app.receiveFolder),
                qsTr("名单里没有对方时，点「添加 IP」填对方的地址；对方改过端口的话，端口也要填（默认 41789）。"),
                qsTr("开着防火墙时，要放开Tessora的端口，别人才找得到这台、发得过来。ufw：sudo ufw allow Tessora。firewalld：先 sudo firewall-cmd --reload，再 sudo firewall-cmd --add-service=tessora，想重启后也有效就加上 --permanent 再运行一次。这只放开默认端口 41789（TCP）、41790（UDP）、41788（TCP）；设置里改过端口的话，要自己放开新端口（TCP）、它加 1（UDP）和减 1（TCP）。"),
                qsTr("命令行：tessora send 地址 文件… 发文件或文件夹，tessora peers 列出附近的设备。没有桌面的电脑用 tessora receive 在后台接收。")] }
        ]
        Card {
            objectName: "helpCard-" + index
            title: modelData.title
            titleColor: Tessora.Palette.celadon
            spacing: 8
            Repeater {
                model: modelData.paragraphs
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: modelData
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    color: Tessora.Palette.ink
                    font.pixelSize: Fonts.callout
                    wrapMode: Text.Wrap
                    lineHeightMode: Text.FixedHeight
                    lineHeight: Math.ceil(fontInfo.pixelSize * 1.35) + 5
                }
            }
        }
    }
}
