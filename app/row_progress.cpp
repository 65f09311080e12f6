#include "app/row_progress.h"

#include <iostream>

#include "core/names.h"
#include "transfer/transfer_center.h"
#include "core/language.h"

namespace tessora {

RowProgress::Step RowProgress::see(TransferState state, const std::string& detail) {
  switch (state) {
    case TransferState::completed:
      return Step::completed;
    case TransferState::failed:
      return Step::failed;
    case TransferState::cancelled:
      return Step::cancelled;
    case TransferState::waitingPeer: {
      bool tell = again_ ? parkedSaid_ != detail : !parked_;
      parked_ = true;
      parkedSaid_ = detail;
      return tell ? Step::parked : Step::quiet;
    }
    default: {
      parked_ = false;
      parkedSaid_.clear();
      auto now = std::chrono::steady_clock::now();
      if (now - lastProgress_ < std::chrono::milliseconds(200)) return Step::quiet;
      lastProgress_ = now;
      return Step::progress;
    }
  }
}

void TerminalSendReport::progress(const std::string& title, uint64_t done, uint64_t total,
                                  const std::string& detail) const {
  std::cout << "\r\033[K"
            << tr("{0}：{1} / {2} · {3}", display(title), ByteFormat::size(done), ByteFormat::size(total), display(detail))
            << std::flush;
}

void TerminalSendReport::parked(uint64_t done, const std::string& detail, bool unreachable) const {
  if (carrier_ == Carrier::thisCommand) {
    if (unreachable)
      std::cout << "\n"
                << trn("对方暂时连不上（已送达 {0} 字节），已放入待发队列，会自动接着传（已传过的部分会跳过）。"
                       "按 Ctrl-C 退出，之后运行 tessora resume 继续。\n",
                       "对方暂时连不上（已送达 {0} 字节），已放入待发队列，会自动接着传（已传过的部分会跳过）。"
                       "按 Ctrl-C 退出，之后运行 tessora resume 继续。\n",
                       done);
    else
      std::cout << "\n" << tr("{0}（已放入待发队列；按 Ctrl-C 退出，之后运行 tessora resume 继续）\n", display(detail));
  } else {
    if (unreachable)
      std::cout << "\n"
                << trn("对方暂时连不上（已送达 {0} 字节），已放入待发队列，正在运行的 Tessora 会自动接着传（已传过的部分会跳过）。"
                       "按 Ctrl-C 只是不再看进度。\n",
                       "对方暂时连不上（已送达 {0} 字节），已放入待发队列，正在运行的 Tessora 会自动接着传（已传过的部分会跳过）。"
                       "按 Ctrl-C 只是不再看进度。\n",
                       done);
    else
      std::cout << "\n" << tr("{0}（已放入待发队列，正在运行的 Tessora 会接着发）\n", display(detail));
  }
  std::cout << std::flush;
}

void TerminalSendReport::delivered(const std::string& title, uint64_t total) const {
  std::cout << "\r\033[K" << tr("已送达：{0}（{1}）\n", display(title), ByteFormat::size(total)) << std::flush;
}

}  // namespace tessora
