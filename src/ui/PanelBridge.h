#pragma once
#include <QObject>
#include <memory>

#include "ui/PanelDeps.h"

namespace lumora::ui {

// Turns the services' published state into one Qt signal, emitted at most
// once per pass of the event loop after anything the panel shows changed.
class PanelBridge : public QObject {
  Q_OBJECT
 public:
  explicit PanelBridge(PanelDeps& deps, QObject* parent = nullptr);
  ~PanelBridge() override;
  // Watches the relay link too once it exists (it is made on first use).
  void watchRelay();
  void schedule();

 signals:
  void changed();

 private:
  PanelDeps& deps_;
  std::shared_ptr<PanelBridge*> self_;  // observers outlive the bridge: they check this
  bool pending_ = false;
  bool relayWatched_ = false;
};

}  // namespace lumora::ui
