#pragma once

#include "features/channels/data/browse_state.h"
#include "features/explore/presentation/explore_services.h"

#include <QWidget>

#include <memory>
#include <optional>

class QVBoxLayout;

namespace qavi {

// What suits the venue right now: the service's lead playlist with its actions and up to three
// alternates. A skeleton while the context loads, the section error when it failed, nothing when
// the service named no lead; a reload keeps the previous hero on screen.
class ExploreHero : public QWidget {
    Q_OBJECT
public:
    explicit ExploreHero(const ExploreServices &services, QWidget *parent = nullptr);

    // The hero as shown: none while loading, after a failure or without a lead.
    QWidget *leadCard() const { return m_leadCard; }
    QWidget *alternatesPanel() const { return m_alternates; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    QWidget *buildLeadCard(const ExploreContext &context, bool expanded, QWidget *parent);
    QWidget *buildAlternates(const std::vector<Playlist> &alternates, QWidget *parent);

    const ExploreServices &m_services;
    std::shared_ptr<ExploreContextProvider> m_context;
    std::shared_ptr<ExploreVenueLabel> m_venueLabel;
    QVBoxLayout *m_layout;
    QWidget *m_content = nullptr;
    QWidget *m_leadCard = nullptr;
    QWidget *m_alternates = nullptr;
    std::optional<bool> m_expanded;
};

} // namespace qavi
