// The track table: the "recently added" order is a total order, the added dates as a venue reads
// them in its own calendar, and the model and view that draw the rows without a widget per row.
#include "core/theme/app_theme.h"
#include "features/catalog/presentation/track_table_model.h"
#include "features/catalog/presentation/track_table_view.h"
#include "features/downloads/presentation/downloads_widgets.h"
#include "support/memory_downloads.h"
#include "support/test_main.h"

#include <QApplication>
#include <QHeaderView>
#include <QSignalSpy>
#include <QToolTip>
#include <QtTest>

#include <algorithm>
#include <random>

using namespace qavi;
using namespace std::chrono_literals;

// QTest::addColumn and QFETCH carry values through QVariant, so the language column further down
// needs this type registered.
Q_DECLARE_METATYPE(qavi::AppLanguage)

namespace {

// Saigon is seven hours ahead of UTC with no daylight saving, so an instant from 17:00Z on already
// falls on the next local day. Berlin changes its clocks, which one of the date rows depends on.
const QTimeZone kSaigon("Asia/Ho_Chi_Minh");
const QTimeZone kBerlin("Europe/Berlin");

// The trailing Z in the inputs makes them UTC, so the result does not depend on the zone of the
// machine. Text without an offset would be read as local time. Milliseconds are optional, which
// lets one row sit a single millisecond inside a limit.
UtcTime at(const char *iso)
{
    const QDateTime time = QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs);
    return UtcTime(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

// Ids, titles and durations all follow from the index, so a test can name a track without looking
// it up: track 0 is "t0", "Track 0" and 60 seconds long, track 3 lasts 63 seconds. A count of 0
// gives a context with no tracks.
PlaybackContext contextOf(int count)
{
    PlaybackContext context;
    context.channelId = QStringLiteral("ch");
    context.channelName = QStringLiteral("Morning café");
    for (int i = 0; i < count; ++i) {
        PlayerTrack track;
        track.id = QStringLiteral("t%1").arg(i);
        track.title = QStringLiteral("Track %1").arg(i);
        track.artist = QStringLiteral("Artist %1").arg(i);
        track.duration = std::chrono::seconds(60 + i);
        context.tracks << track;
    }
    return context;
}

// Without a time the row keeps addedAt as DetailTrackRow initialises it, so an undated row differs
// from one dated at second 0.
DetailTrackRow row(int index, std::optional<qint64> addedSeconds)
{
    DetailTrackRow r;
    r.index = index;
    if (addedSeconds)
        r.addedAt = UtcTime(std::chrono::seconds(*addedSeconds));
    return r;
}

// Reduces rows to their playlist indices, so a whole order can be compared, and printed on a
// failure, as one list.
QList<int> indices(const std::vector<DetailTrackRow> &rows)
{
    QList<int> list;
    for (const auto &r : rows)
        list << r.index;
    return list;
}

} // namespace

class TestTrackTable : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The set holds three undated rows and two pairs with equal times, because ties and missing
    // times are where a comparator most easily breaks the strict ordering that std::sort requires.
    void recentlyAddedIsATotalOrder()
    {
        // Every pair and triple of a mixed set: irreflexive, asymmetric, transitive, and total
        // (exactly one of a<b, b<a for distinct rows), so any sort gives the same order.
        std::vector<DetailTrackRow> rows = {row(0, std::nullopt), row(1, 100), row(2, 100), row(3, 50),
                                            row(4, std::nullopt), row(5, 300), row(6, 50), row(7, std::nullopt)};
        for (const auto &a : rows) {
            QVERIFY(!addedMoreRecently(a, a));
            for (const auto &b : rows) {
                if (a.index == b.index)
                    continue;
                // On two bools, != is an exclusive or: it fails both when neither row comes first
                // and when both claim to.
                QVERIFY(addedMoreRecently(a, b) != addedMoreRecently(b, a));
                for (const auto &c : rows) {
                    if (addedMoreRecently(a, b) && addedMoreRecently(b, c))
                        QVERIFY(addedMoreRecently(a, c));
                }
            }
        }
        // The fixed seed repeats the same shuffles on every run with a given standard library, so
        // a failure can be reproduced.
        std::mt19937 random(7);
        for (int round = 0; round < 20; ++round) {
            std::shuffle(rows.begin(), rows.end(), random);
            auto sorted = rows;
            std::sort(sorted.begin(), sorted.end(), addedMoreRecently);
            // 300 comes first (row 5), then the two at 100 (1, 2), the two at 50 (3, 6) and the
            // undated rows (0, 4, 7). Inside each group the lower index wins, whatever order the
            // shuffle left.
            QCOMPARE(indices(sorted), (QList<int>{5, 1, 2, 3, 6, 0, 4, 7}));
        }
    }

    void rowsInDisplayOrder_data()
    {
        QTest::addColumn<QList<qint64>>("added");   // seconds per track, -1: none
        QTest::addColumn<QList<int>>("playlistOrder");
        QTest::addColumn<QList<int>>("recentlyAdded");
        QTest::newRow("no times keeps playlist order") << QList<qint64>{-1, -1, -1} << QList<int>{0, 1, 2} << QList<int>{0, 1, 2};
        // Times 30, 20 and 10 belong to tracks 2, 3 and 0, so those lead. Tracks 1 and 4 have no
        // time and follow in playlist order.
        QTest::newRow("newest first, then the rest in order")
            << QList<qint64>{10, -1, 30, 20, -1} << QList<int>{0, 1, 2, 3, 4} << QList<int>{2, 3, 0, 1, 4};
        // Tracks 1, 2 and 3 share second 9 and stay in that order. Track 0, at second 5, is older
        // and moves to the end.
        QTest::newRow("same instant keeps playlist order") << QList<qint64>{5, 9, 9, 9} << QList<int>{0, 1, 2, 3}
                                                            << QList<int>{1, 2, 3, 0};
    }
    void rowsInDisplayOrder()
    {
        QFETCH(QList<qint64>, added);
        QFETCH(QList<int>, playlistOrder);
        QFETCH(QList<int>, recentlyAdded);
        const PlaybackContext context = contextOf(int(added.size()));
        std::map<QString, UtcTime> times;
        for (int i = 0; i < added.size(); ++i) {
            // A time of 0 would be a real date, so the marker for "none" is negative and such a
            // track gets no entry in the map at all.
            if (added[i] >= 0)
                times[context.tracks[i].id] = UtcTime(std::chrono::seconds(added[i]));
        }
        // A time whose id matches no track must not produce a row. At 999 seconds it would be the
        // newest, so a stray row would show up at the front of the sorted order.
        times[QStringLiteral("not in the playlist")] = UtcTime(std::chrono::seconds(999));
        QCOMPARE(indices(detailTrackRows(context, times, TrackSort::playlistOrder)), playlistOrder);
        QCOMPARE(indices(detailTrackRows(context, times, TrackSort::recentlyAdded)), recentlyAdded);

        // The same data goes through the model, which has to agree with detailTrackRows. The sort
        // is changed after the tracks are set, so this also covers reordering rows that are
        // already there.
        TrackTableModel model{AppLocalizations(AppLanguage::en)};
        model.setTracks(context, times, UtcTime(std::chrono::seconds(1000)), kSaigon);
        model.setSort(TrackSort::recentlyAdded);
        for (int displayRow = 0; displayRow < model.rowCount(); ++displayRow) {
            const QModelIndex index = model.index(displayRow, 0);
            // Positions count down the displayed order; a tap plays from the playlist index.
            QCOMPARE(index.data(TrackTableModel::PositionRole).toInt(), displayRow + 1);
            QCOMPARE(index.data(Qt::DisplayRole).toInt(), displayRow + 1);
            // The displayed position and the playlist index part ways once sorted: in the second
            // data row, position 1 belongs to playlist index 2.
            QCOMPARE(index.data(TrackTableModel::PlaylistIndexRole).toInt(), recentlyAdded[displayRow]);
        }
    }

    void addedDatesInTheVenuesCalendar_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("added");
        QTest::addColumn<QString>("now");
        QTest::addColumn<bool>("isNew");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("vietnamese");
        QTest::addColumn<QString>("tooltip");
        // In local time these are 08:00 and 22:00 on 10 March, the same calendar day although 14
        // hours apart.
        QTest::newRow("same local day") << "Asia/Ho_Chi_Minh" << "2026-03-10T01:00:00Z" << "2026-03-10T15:00:00Z" << true
                                        << "Today" << "Hôm nay" << "10/03/2026";
        // 16:30Z is 23:30 local on 9 March and now is 17:00 on 10 March. Just 17.5 hours have
        // passed, so counting full 24-hour spans would give 0 and not "Yesterday".
        QTest::newRow("yesterday across local midnight")
            << "Asia/Ho_Chi_Minh" << "2026-03-09T16:30:00Z" << "2026-03-10T10:00:00Z" << true << "Yesterday"
            << "Hôm qua" << "09/03/2026";
        // Label and new mark measure differently. Local dates run from 3 to 10 March, which is 7
        // days, while the elapsed time from 23:30 to 22:30 is an hour short of 7 times 24 hours,
        // so the track still counts as new.
        QTest::newRow("6 d 23 h across 7 calendar days is 7 days ago, still new")
            << "Asia/Ho_Chi_Minh" << "2026-03-03T16:30:00Z" << "2026-03-10T15:30:00Z" << true << "7 days ago"
            << "7 ngày trước" << "03/03/2026";
        // The limit is exclusive: at exactly 168 hours the new mark goes and the label changes
        // from a day count to the date. The next row, one millisecond younger, keeps both.
        QTest::newRow("exactly 7 days is not new") << "Asia/Ho_Chi_Minh" << "2026-03-03T08:00:00.000Z"
                                                   << "2026-03-10T08:00:00.000Z" << false << "03/03/2026" << "03/03/2026"
                                                   << "03/03/2026";
        QTest::newRow("one millisecond short of 7 days is new")
            << "Asia/Ho_Chi_Minh" << "2026-03-03T08:00:00.001Z" << "2026-03-10T08:00:00.000Z" << true << "7 days ago"
            << "7 ngày trước" << "03/03/2026";
        // An added time two days ahead of now must not give a negative count. The label reads as
        // today, while the tooltip still tells the real date.
        QTest::newRow("in the future is new") << "Asia/Ho_Chi_Minh" << "2026-03-12T08:00:00Z" << "2026-03-10T08:00:00Z"
                                              << true << "Today" << "Hôm nay" << "12/03/2026";
        // Berlin moves its clocks forward on 29 March 2026. The span runs from 23:30 on the 28th
        // to 23:30 on the 30th but lasts 47 hours, so dividing by 24 would give 1 day where the
        // calendar says 2.
        QTest::newRow("daylight saving does not shift the count")
            << "Europe/Berlin" << "2026-03-28T22:30:00Z" << "2026-03-30T21:30:00Z" << true << "2 days ago"
            << "2 ngày trước" << "28/03/2026";
        // 18:00Z on New Year's Eve is 01:00 on 1 January in the venue, so day, month and year all
        // differ from the UTC date.
        QTest::newRow("old track by its local date") << "Asia/Ho_Chi_Minh" << "2025-12-31T18:00:00Z"
                                                     << "2026-03-10T08:00:00Z" << false << "01/01/2026" << "01/01/2026"
                                                     << "01/01/2026";
    }
    void addedDatesInTheVenuesCalendar()
    {
        QFETCH(QString, zone);
        QFETCH(QString, added);
        QFETCH(QString, now);
        QFETCH(bool, isNew);
        QFETCH(QString, english);
        QFETCH(QString, vietnamese);
        QFETCH(QString, tooltip);
        const PlaybackContext context = contextOf(1);
        // The id "t0" has to match the single track that contextOf(1) makes, otherwise the model
        // would have no added date to show.
        const std::map<QString, UtcTime> times{{QStringLiteral("t0"), at(qPrintable(added))}};
        // The new mark and the tooltip are expected to be the same in both languages. Just the
        // label is translated.
        for (const auto &[language, text] :
             {std::pair(AppLanguage::en, english), std::pair(AppLanguage::vi, vietnamese)}) {
            TrackTableModel model{AppLocalizations(language)};
            model.setTracks(context, times, at(qPrintable(now)), QTimeZone(zone.toLatin1()));
            QVERIFY(model.hasAddedDates());
            const int column = model.sectionOf(TrackTableModel::Column::added);
            // The date column sits after the position (0) and the title (1).
            QCOMPARE(column, 2);
            const QModelIndex cell = model.index(0, column);
            QCOMPARE(cell.data(Qt::DisplayRole).toString(), text);
            QCOMPARE(cell.data(Qt::ToolTipRole).toString(), tooltip);
            QCOMPARE(cell.data(TrackTableModel::IsNewRole).toBool(), isNew);
        }
    }

    void withoutAnyAddedDateTheColumnIsGone()
    {
        PlaybackContext context = contextOf(3);
        // Track 1 loses its length while track 0 keeps 60 seconds, so both kinds of duration cell
        // can be checked in one model.
        context.tracks[1].duration = Duration::zero();
        TrackTableModel model{AppLocalizations(AppLanguage::vi)};
        model.setTracks(context, {}, UtcTime(std::chrono::seconds(0)), kBerlin);
        QVERIFY(!model.hasAddedDates());
        QCOMPARE(model.columnCount(), 4);
        // A column that is not shown has section -1, so callers must check sectionOf before they
        // build an index from it.
        QCOMPARE(model.sectionOf(TrackTableModel::Column::added), -1);
        QStringList headers;
        for (int section = 0; section < model.columnCount(); ++section)
            headers << model.headerData(section, Qt::Horizontal).toString();
        QCOMPARE(headers, (QStringList{"#", "TÊN BÀI", "THỜI LƯỢNG", ""}));
        const int duration = model.sectionOf(TrackTableModel::Column::duration);
        QCOMPARE(model.index(0, duration).data().toString(), u"1:00"_qs);
        // A zero duration shows nothing.
        QCOMPARE(model.index(1, duration).data().toString(), QString());
        QCOMPARE(model.index(1, 0).data(TrackTableModel::DurationTextRole).toString(), QString());

        // One dated track is enough to bring the column back for all rows, and second 0 counts as
        // a date.
        const std::map<QString, UtcTime> one{{QStringLiteral("t2"), UtcTime(std::chrono::seconds(0))}};
        // Setting tracks again on the same model changes its shape from four columns to five,
        // which moves the duration and the actions one section to the right.
        model.setTracks(context, one, UtcTime(std::chrono::seconds(0)), kBerlin);
        QCOMPARE(model.columnCount(), 5);
        QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), u"NGÀY THÊM"_qs);
        // Track 0 has no date of its own, so its cell in the restored column returns an invalid
        // QVariant.
        QVERIFY(!model.index(0, 2).data().isValid());
    }

    void sortingMovesRowsWithoutResettingTheModel()
    {
        const PlaybackContext context = contextOf(3);
        // With t2 the sole dated track, the recent order is 2, 0, 1, so the last row moves to the
        // top.
        const std::map<QString, UtcTime> times{{QStringLiteral("t2"), UtcTime(std::chrono::seconds(5))}};
        TrackTableModel model{AppLocalizations(AppLanguage::en)};
        model.setTracks(context, times, UtcTime(std::chrono::seconds(10)), kSaigon);
        // The spies are attached after setTracks, so whatever the first fill emits is not counted.
        QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        // A persistent index survives a layout change if the model remaps it, whereas a reset
        // invalidates it. Views keep their selection and current row through such indexes.
        const QPersistentModelIndex third = model.index(2, 1);
        model.setSort(TrackSort::recentlyAdded);
        QCOMPARE(layout.count(), 1);
        QCOMPARE(reset.count(), 0);
        QCOMPARE(model.index(0, 1).data().toString(), u"Track 2"_qs);
        // Asking for the order already in use must not emit a second layout change.
        model.setSort(TrackSort::recentlyAdded);
        QCOMPARE(layout.count(), 1);
        model.setSort(TrackSort::playlistOrder);
        QCOMPARE(model.index(0, 1).data().toString(), u"Track 0"_qs);
        QVERIFY(third.isValid());
    }

    void theViewsDrawRowsWithoutAWidgetPerRowAndTapsPlayThePlaylistIndex()
    {
        const PlaybackContext context = contextOf(200);
        std::map<QString, UtcTime> times;
        // Track i is added at second i, so in the recent order display row n holds playlist index
        // 199 - n. The clicks below rely on this.
        for (int i = 0; i < 200; ++i)
            times[context.tracks[i].id] = UtcTime(std::chrono::seconds(i));
        TrackTableModel model{AppLocalizations(AppLanguage::en)};
        model.setTracks(context, times, UtcTime(std::chrono::seconds(10'000'000)), kSaigon);
        model.setSort(TrackSort::recentlyAdded);
        test::MemoryDownloads downloads;
        // Declared before the view that is given a pointer to it, so it is destroyed after that
        // view.
        TrackDownloadStates states(downloads.controller, AppLocalizations(AppLanguage::en));

        TrackTableView table(model, AppLocalizations(AppLanguage::en), &states);
        table.resize(900, 600);
        table.show();
        // The header sizes and row rectangles used below depend on the view being laid out, so the
        // test waits until the window is on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        QCOMPARE(table.horizontalHeader()->sectionSize(0), 46);
        QCOMPARE(table.horizontalHeader()->sectionSize(2), 184);
        QCOMPARE(table.horizontalHeader()->sectionSize(3), 102);
        QCOMPARE(table.horizontalHeader()->sectionSize(4), 98);
        // No row or cell is a widget.
        QVERIFY(table.viewport()->findChildren<QWidget *>().isEmpty());
        QSignalSpy played(&table, &TrackTableView::trackActivated);
        // The first row shown is the newest track, at playlist index 199.
        QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, table.visualRect(model.index(0, 1)).center());
        QCOMPARE(played.count(), 1);
        QCOMPARE(played.at(0).at(0).toInt(), 199);
        // The download control of the second row downloads that track, and plays nothing.
        const QRect actions = table.visualRect(model.index(1, 4));
        QTest::mouseClick(table.viewport(), Qt::LeftButton, {},
                          TrackRowDelegate::downloadArea(actions, TrackRowDelegate::Look::tableRow).center());
        // The macro runs the event loop until the request has reached the repository. Display row
        // 1 is playlist index 198, hence "t198".
        QTRY_COMPARE(downloads.repository->downloads, QStringList{u"t198"_qs});
        QCOMPARE(played.count(), 1);

        // The tiles share the model with the table and so its recent order. The null states mean
        // that no download control is offered.
        TrackListTileView tiles(model, AppLocalizations(AppLanguage::en), nullptr);
        // The size hint is as tall as all 200 tiles together, although the view is shown at a
        // height of 300.
        QCOMPARE(tiles.sizeHint().height(), 200 * TrackListTileView::kTileHeight);
        tiles.resize(400, 300);
        tiles.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tiles));
        QVERIFY(tiles.viewport()->findChildren<QWidget *>().isEmpty());
        QSignalSpy tilePlayed(&tiles, &TrackListTileView::trackActivated);
        QTest::mouseClick(tiles.viewport(), Qt::LeftButton, {}, tiles.visualRect(model.index(2, 0)).center());
        QCOMPARE(tilePlayed.at(0).at(0).toInt(), 197);
        // Without download states a tile has no control: its place plays the row.
        QTest::mouseClick(tiles.viewport(), Qt::LeftButton, {},
                          TrackRowDelegate::downloadArea(tiles.visualRect(model.index(3, 0)).adjusted(4, 0, -4, 0),
                                                         TrackRowDelegate::Look::listTile)
                              .center());
        QCOMPARE(tilePlayed.count(), 2);
        QCOMPARE(tilePlayed.at(1).at(0).toInt(), 196);
    }

    // Each row's control follows its own record: the badge of a finished download, a ring while
    // it runs, a retry button after a failure, else the download button. Only the two buttons
    // download; a tap on the badge or the ring plays the row like the rest of it.
    void rowControlsFollowTheirRecords_data()
    {
        QTest::addColumn<bool>("tiles");
        QTest::addColumn<AppLanguage>("language");
        // Two rows cover both views and both languages once each, without running all four
        // combinations.
        QTest::newRow("table-en") << false << AppLanguage::en;
        QTest::newRow("tiles-vi") << true << AppLanguage::vi;
    }
    void rowControlsFollowTheirRecords()
    {
        QFETCH(bool, tiles);
        QFETCH(AppLanguage, language);
        const AppLocalizations l10n(language);
        const PlaybackContext context = contextOf(5);
        TrackTableModel model{l10n};
        // No added times are passed, so the model keeps playlist order and display row n is track
        // n. It also has four columns, which is why the table's control is looked up at
        // columnCount() - 1 and not at a fixed section.
        model.setTracks(context, {}, UtcTime(std::chrono::seconds(10'000'000)), kSaigon);
        // Tracks 0 to 3 have a record each and track 4 has none, which makes it the plain download
        // button. The running one has 1,000,000 of 4,000,000, a quarter.
        test::MemoryDownloads downloads({
            test::downloadRecord(u"t0"_qs, DownloadStatus::done),
            test::downloadRecord(u"t1"_qs, DownloadStatus::downloading, 4'000'000, 1'000'000),
            test::downloadRecord(u"t2"_qs, DownloadStatus::failed, 0, 0, DownloadFailureReason::configuredCapacity),
            test::downloadRecord(u"t3"_qs, DownloadStatus::failed),
        });
        TrackDownloadStates states(downloads.controller, l10n);

        std::unique_ptr<QAbstractItemView> view;
        if (tiles)
            view = std::make_unique<TrackListTileView>(model, l10n, &states);
        else
            view = std::make_unique<TrackTableView>(model, l10n, &states);
        view->resize(tiles ? 420 : 900, 400);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // Returns the centre of the control in viewport coordinates, the system that both the
        // mouse clicks and the help event use. For tiles the row rectangle is first narrowed by 4
        // pixels on the left and right.
        const auto controlOf = [&](int row) {
            if (tiles)
                return TrackRowDelegate::downloadArea(view->visualRect(model.index(row, 0)).adjusted(4, 0, -4, 0),
                                                      TrackRowDelegate::Look::listTile)
                    .center();
            return TrackRowDelegate::downloadArea(view->visualRect(model.index(row, model.columnCount() - 1)),
                                                  TrackRowDelegate::Look::tableRow)
                .center();
        };
        // Sends the tooltip event directly instead of hovering, so no hover delay is involved. An
        // empty result means that the control shows no tip.
        const auto tipAt = [&](int row) {
            QToolTip::hideText();
            // The last tip fades out first.
            if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000))
                return u"<tip stays>"_qs;
            const QPoint pos = controlOf(row);
            QHelpEvent help(QEvent::ToolTip, pos, view->viewport()->mapToGlobal(pos));
            QApplication::sendEvent(view->viewport(), &help);
            return QToolTip::isVisible() ? QToolTip::text() : QString();
        };
        QCOMPARE(tipAt(0), l10n.pick(u"Downloaded", u"Đã tải"));
        QCOMPARE(tipAt(1), QString());
        // Both t2 and t3 failed, but a failure for lack of room explains itself, while t3 falls
        // back to the general retry text.
        QCOMPARE(tipAt(2), l10n.pick(u"Not enough room in the storage limit. Delete downloads or raise the limit in Settings.",
                                     u"Không đủ chỗ trong giới hạn bộ nhớ. Hãy xoá bớt bản tải hoặc tăng giới hạn trong Cài đặt."));
        QCOMPARE(tipAt(3), l10n.pick(u"Retry download", u"Tải lại"));
        QCOMPARE(tipAt(4), l10n.pick(u"Download", u"Tải về"));
        QCOMPARE(states.lookOf(u"t1"_qs).progress, std::optional<double>(0.25));

        // Both views name their tap signal alike.
        QSignalSpy plays(view.get(), SIGNAL(trackActivated(int)));
        for (int row = 0; row < 5; ++row)
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, controlOf(row));
        // The five clicks split in two: rows 2, 3 and 4 have buttons and ask for downloads in
        // click order, while rows 0 and 1 play.
        QTRY_COMPARE(downloads.repository->downloads, (QStringList{u"t2"_qs, u"t3"_qs, u"t4"_qs}));
        QCOMPARE(plays.count(), 2);
        QCOMPARE(plays.at(0).at(0).toInt(), 0);
        QCOMPARE(plays.at(1).at(0).toInt(), 1);
        // A download that starts turns its row's button into a ring at once.
        QCOMPARE(states.lookOf(u"t4"_qs).shown, TrackDownloadLook::Shown::progress);
        QCOMPARE(tipAt(4), QString());
    }
};

QAVI_TEST_THEMED_MAIN(TestTrackTable)

#include "tst_track_table.moc"
