/*
 * Checks the inventory of audio outputs, which turns a source's raw list into labelled options and
 * keeps the routing store in step with it. A refresh asks the source, applies the answer, marks
 * routed outputs as present or missing and then announces the change. The scripted source answers
 * at once or, when told to hold, leaves the answers to the test, which can then deliver them late,
 * out of order or as errors. Label rules are tested apart from this, on the function that builds
 * the options.
 */
#include "features/playback_host/host_test_support.h"
#include "features/playback_host/routing/audio_endpoint_inventory.h"
#include "features/playback_host/routing/output_routing_store.h"
#include "support/manual_time.h"
#include "support/scripted_endpoint_source.h"
#include "support/task_probe.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>


using namespace qavi;
using namespace qavi::test;

namespace {

EndpointId ep(const QString &id)
{
    return EndpointId::parse(id);
}

AudioRenderEndpoint endpoint(const QString &id, const QString &label, bool isDefault = false)
{
    return {ep(id), label, isDefault};
}

// Writes each option as id=label, with a star for the system default, so one string comparison
// covers identity, label, default flag and order.
QStringList labelsOf(const std::vector<AudioEndpointOption> &options)
{
    QStringList labels;
    for (const auto &option : options)
        labels << option.id.text() + u'=' + option.label + (option.isSystemDefault ? u"*" : u"");
    return labels;
}

// The member order matters: the inventory refers to the store and the store to the clock, and
// members are destroyed in reverse, so each goes before what it uses.
struct Fixture {
    ManualTime time;
    OutputRoutingStore store{time};
    ScriptedEndpointSource *source = nullptr;
    std::unique_ptr<AudioEndpointInventory> inventory;

    Fixture()
    {
        auto owned = std::make_unique<ScriptedEndpointSource>();
        // The plain pointer is taken before ownership moves into the inventory. It stays usable
        // for as long as the inventory keeps the source.
        source = owned.get();
        inventory = std::make_unique<AudioEndpointInventory>(store, std::move(owned));
    }

    // Device `device` bound, present and verified on `endpointId`.
    void route(const char *device, const QString &endpointId)
    {
        const auto deviceId = PlaybackHostDeviceId::parse(QString::fromLatin1(device));
        // The reservation has to come first, since the verification then confirms the endpoint
        // bound to that device.
        store.reserve({deviceId, ep(endpointId)}, {ep(endpointId), EndpointPresence::present});
        store.verifyAndContinue(deviceId, {ep(endpointId)});
    }

    EndpointPresence presenceOf(const char *device) const
    {
        // Valid only for a device that was routed before, because the state is dereferenced
        // without a check.
        return store.stateFor(PlaybackHostDeviceId::parse(QString::fromLatin1(device)))->availability.presence;
    }
};

} // namespace

class TestAudioEndpointInventory : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void labels_data()
    {
        QTest::addColumn<std::vector<AudioRenderEndpoint>>("endpoints");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("none") << std::vector<AudioRenderEndpoint>{} << QStringList{};
        QTest::newRow("own labels kept, ordered by label")
            << std::vector{endpoint("pulse/z", "Speakers", true), endpoint("pulse/a", "Headphones")}
            << QStringList{"pulse/a=Headphones", "pulse/z=Speakers*"};
        // usb_b is listed first, yet usb_a becomes "(1)" because numbers follow the IDs. HDMI has
        // a label of its own and gets no number.
        QTest::newRow("shared label numbered in id order, not listing order")
            << std::vector{endpoint("pulse/usb_b", "USB Audio"), endpoint("pulse/hdmi", "HDMI"),
                           endpoint("pulse/usb_a", "USB Audio", true)}
            << QStringList{"pulse/hdmi=HDMI", "pulse/usb_a=USB Audio (1)*", "pulse/usb_b=USB Audio (2)"};
        // Code units: upper-case letters sort before lower-case ones, and "B" before "a".
        QTest::newRow("code-unit order of ids")
            << std::vector{endpoint("pulse/a", "Out"), endpoint("pulse/B", "Out"), endpoint("pulse/_", "Out")}
            << QStringList{"pulse/B=Out (1)", "pulse/_=Out (2)", "pulse/a=Out (3)"};
        // The labels differ only by case or accent, so they are not shared and get no numbers. "S"
        // (0x53) comes before "s" (0x73), and "É" (0xC9) follows both.
        QTest::newRow("code-unit order of labels")
            << std::vector{endpoint("pulse/1", "speakers"), endpoint("pulse/2", "Speakers"), endpoint("pulse/3", "Édition")}
            << QStringList{"pulse/2=Speakers", "pulse/1=speakers", "pulse/3=Édition"};
    }
    void labels()
    {
        QFETCH(std::vector<AudioRenderEndpoint>, endpoints);
        QFETCH(QStringList, expected);
        QCOMPARE(labelsOf(audioEndpointOptions(endpoints)), expected);
    }

    void refreshAppliesTheListAndReconcilesTheStore()
    {
        Fixture f;
        f.route("dev-a", "pulse/a");
        f.route("dev-b", "pulse/b");
        QVERIFY(f.inventory->endpoints().empty());
        QSignalSpy changed(f.inventory.get(), &AudioEndpointInventory::changed);

        // dev-a's output is not in this list and dev-b's is, so a single refresh has to mark one
        // missing and leave the other present.
        f.source->endpoints = {endpoint("pulse/b", "B"), endpoint("pulse/c", "C", true)};
        const auto options = await(f.inventory->refresh());
        QCOMPARE(labelsOf(options), (QStringList{"pulse/b=B", "pulse/c=C*"}));
        QCOMPARE(f.inventory->endpoints(), f.source->endpoints);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(f.presenceOf("dev-a"), EndpointPresence::missing);
        QCOMPARE(f.presenceOf("dev-b"), EndpointPresence::present);
        // An output that has gone must not keep a pending request to activate it.
        QVERIFY(!f.store.stateFor(PlaybackHostDeviceId::parse("dev-a"))->activationRequest);

        // An empty list leaves no options and every routed output missing.
        f.source->endpoints.clear();
        // An empty list is a valid answer and is applied as such, unlike a failed listing, which
        // leaves the old options in place.
        QVERIFY(await(f.inventory->refresh()).empty());
        QCOMPARE(changed.count(), 2);
        QCOMPARE(f.presenceOf("dev-b"), EndpointPresence::missing);
    }

    void selectionsAnswerForTheLastRefresh()
    {
        Fixture f;
        f.source->endpoints = {endpoint("pulse/a", "Same"), endpoint("pulse/b", "Same")};
        // The two options share a label and are therefore shown as "Same (1)" and "Same (2)";
        // shown[1] stands for pulse/b.
        const auto shown = await(f.inventory->refresh());
        QCOMPARE(shown.size(), 2u);
        QVERIFY(f.inventory->isCurrentSelection(shown[1]));
        QCOMPARE(f.inventory->endpointIdFor(shown[1]), ep("pulse/b"));
        QCOMPARE(f.inventory->optionForSelectionToken("pulse/b"), shown[1]);
        QCOMPARE(f.inventory->optionForSelectionToken("pulse/none"), std::nullopt);

        // b goes away: an option still on a screen is stale; a's label loses its number.
        f.source->endpoints = {endpoint("pulse/a", "Same")};
        await(f.inventory->refresh());
        QVERIFY(!f.inventory->isCurrentSelection(shown[1]));
        // A stale option is refused with an error when its ID is asked for, while the lookup by
        // token on a later line answers with no value.
        QCOMPARE(refusalOf([&] { f.inventory->endpointIdFor(shown[1]); }),
                 QStringLiteral("state: Linux endpoint selection is no longer present"));
        QCOMPARE(f.inventory->optionForSelectionToken("pulse/b"), std::nullopt);
        QCOMPARE(labelsOf(f.inventory->options()), QStringList{"pulse/a=Same"});
        // Selection goes by id: the option shown as "Same (1)" still names a present output.
        QVERIFY(f.inventory->isCurrentSelection(shown[0]));
    }

    void aSourceChangeRefreshesOnItsOwn()
    {
        Fixture f;
        QSignalSpy changed(f.inventory.get(), &AudioEndpointInventory::changed);
        f.source->endpoints = {endpoint("pulse/a", "A")};
        // No refresh is called here. The announcement alone must lead to one listing and one
        // change signal.
        f.source->announceChange();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(labelsOf(f.inventory->options()), QStringList{"pulse/a=A"});
    }

    // The late list is not applied, but its refresh is announced like every other, so that a
    // listen test that ran across it is still told the outputs were listed again.
    void anOlderListAnsweredLateIsDropped()
    {
        Fixture f;
        // Holding the answers leaves both refreshes open at once, with held[0] belonging to the
        // first and held[1] to the second.
        f.source->holdListings = true;
        QSignalSpy changed(f.inventory.get(), &AudioEndpointInventory::changed);
        TaskProbe<std::vector<AudioEndpointOption>> first(f.inventory->refresh());
        TaskProbe<std::vector<AudioEndpointOption>> second(f.inventory->refresh());
        QCOMPARE(f.source->held.size(), 2u);

        // The later request is answered first, so by the time the older answer arrives its list is
        // out of date.
        f.source->held[1].setValue(std::vector{endpoint("pulse/new", "New")});
        QVERIFY(second.succeeded());
        QCOMPARE(changed.count(), 1);
        f.source->held[0].setValue(std::vector{endpoint("pulse/old", "Old")});
        QVERIFY(first.succeeded());
        // The first caller gets the options now in force, not the old list its own request brought
        // back.
        QCOMPARE(labelsOf(*first.value()), QStringList{"pulse/new=New"});
        QCOMPARE(labelsOf(f.inventory->options()), QStringList{"pulse/new=New"});
        QCOMPARE(changed.count(), 2);
    }

    void aFailedListingChangesNothing()
    {
        Fixture f;
        f.source->endpoints = {endpoint("pulse/a", "A")};
        await(f.inventory->refresh());
        f.source->holdListings = true;
        // The spy is created after the successful refresh, so the count of zero below concerns the
        // failed listing alone.
        QSignalSpy changed(f.inventory.get(), &AudioEndpointInventory::changed);
        TaskProbe<std::vector<AudioEndpointOption>> failing(f.inventory->refresh());
        f.source->held[0].setException(std::make_exception_ptr(std::runtime_error("no sound server")));
        // The source's error reaches the caller of refresh unchanged, while the options from the
        // last good listing stay and no change is announced.
        QCOMPARE(failing.errorText(), QStringLiteral("no sound server"));
        QCOMPARE(labelsOf(f.inventory->options()), QStringList{"pulse/a=A"});
        QCOMPARE(changed.count(), 0);
    }
};

QAVI_TEST_GUILESS_MAIN(TestAudioEndpointInventory)
#include "tst_audio_endpoint_inventory.moc"
