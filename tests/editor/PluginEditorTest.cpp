/*
 * Drives the plug-in's editor window from the outside, with hand-made mouse events, key presses,
 * file drops and accessibility calls against a real processor, and checks what the host, the
 * screen and the processor see. Tests built on the fixture set parameters or the stored size
 * first, open a window, reach its controls by parameter ID and close it by dropping the editor.
 * Timers, loader results and alerts arrive through the message queue, so the tests that depend on
 * them pump it by hand with a deadline. The decoded artwork and its decode counter are shared by
 * the whole process, so decode checks compare differences from a count taken beforehand. Drawing
 * is checked by comparing snapshots with pictures rendered here or with each other.
 */
#include "editor/PanelAssets.h"
#include "editor/PanelControls.h"
#include "editor/PluginEditor.h"
#include "editor/UserRoomDisplay.h"
#include "plugin/PluginProcessor.h"

#include "BinaryData.h"
#include "UserRoomHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace juce
{
// JUCE's own message pump step (juce_linux_Messaging.cpp), used by its plug-in wrappers.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
using P = OrvexParameters;

// Records what the host would see of one parameter: gestures and value changes.
class HostLog : private juce::AudioProcessorParameter::Listener
{
public:
    // Listening starts here, so whatever changed the parameter before the log was made is absent
    // from it. The log keeps a reference and must go out of scope before the processor does.
    explicit HostLog(juce::RangedAudioParameter& p) : parameter(p) { parameter.addListener(this); }
    ~HostLog() override { parameter.removeListener(this); }

    // One word per notification in arrival order: "begin", "value" or "end". A complete gesture
    // therefore reads begin, value, end, and a bare host write reads just "value".
    std::vector<std::string> events;
    std::vector<float> values; // denormalised, in the order they arrived

    int count(const std::string& what) const
    {
        return static_cast<int>(std::count(events.begin(), events.end(), what));
    }
    // Empties both lists together, because values holds one entry for each "value" in events and
    // checks by index would otherwise be off.
    void clear()
    {
        events.clear();
        values.clear();
    }

private:
    // The listener delivers the normalised value; converting it through the parameter's own range
    // lets tests compare plain units, such as 12 for an impulse response number. The callback runs
    // inside the call that sets the parameter and the vectors have no lock, so a logged parameter
    // must be changed from the test's thread.
    void parameterValueChanged(int, float normalised) override
    {
        events.push_back("value");
        values.push_back(parameter.convertFrom0to1(normalised));
    }
    void parameterGestureChanged(int, bool starting) override { events.push_back(starting ? "begin" : "end"); }

    juce::RangedAudioParameter& parameter;
};

// Screen readers reach a control through the handler its createAccessibilityHandler
// makes; that function is private in Component and the handler is only created for
// a control in a real window. An explicit instantiation may name a private member,
// which lets the test call the virtual the way the framework does.
using CreateHandler = std::unique_ptr<juce::AccessibilityHandler> (juce::Component::*)();
// Declared at namespace scope so that ordinary name lookup finds it; the body comes from the
// friend definition inside the template below.
CreateHandler createHandlerMember();
// Each instantiation defines the friend function anew with its own member pointer as the result. A
// second instantiation for another member would define the same function twice and fail to build.
template <CreateHandler member>
struct HandlerAccess
{
    friend CreateHandler createHandlerMember() { return member; }
};
template struct HandlerAccess<&juce::Component::createAccessibilityHandler>;

// Calling through the member pointer still dispatches virtually, so a slider subclass answers with
// its own handler. The caller owns the handler, and since it refers to the component it must not
// be used after the window closes.
std::unique_ptr<juce::AccessibilityHandler> createHandler(juce::Component& c)
{
    return (c.*createHandlerMember())();
}

// Builds an event in the component's own coordinates. The drag flag is derived: equal positions
// make a plain press or release, different ones a drag. Press time and event time are the same
// instant, so nothing here looks like a long press.
juce::MouseEvent mouseAt(juce::Component& c, juce::Point<float> position, juce::Point<float> downPosition,
                         juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier, int clicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                            juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now,
                            downPosition, now, clicks, position != downPosition);
}

// Decodes straight from the embedded data, bypassing PanelAssets, so it neither relies on the
// cache under test nor adds to its decode count. An unknown name gives an invalid image.
juce::Image catalogueImage(const juce::String& name)
{
    int size = 0;
    const auto* data = BinaryData::getNamedResource(name.toRawUTF8(), size);
    if (data == nullptr)
        return {};
    return juce::ImageFileFormat::loadFrom(data, static_cast<size_t>(size));
}

// Bounds are compared first: pictures of different size count as different, and the pixel loop can
// then use one set of coordinates for both.
bool imagesDiffer(const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return true;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return true;
    return false;
}

// Channels are 8-bit values promoted to int before the subtraction, so a negative difference does
// not wrap. Grey 100 against (107, 106, 100) gives 7; alpha counts like the colours.
int maxChannelDifference(juce::Colour a, juce::Colour b)
{
    return std::max({ std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                      std::abs(a.getBlue() - b.getBlue()), std::abs(a.getAlpha() - b.getAlpha()) });
}

class EditorTest : public ::testing::Test
{
protected:
    // The assignment builds the new editor before it destroys an old one, so two windows would
    // briefly exist. Tests that open repeatedly call editor.reset() first, which matters wherever
    // decodes, gestures or shared memory are counted.
    void open() { editor = std::make_unique<PluginEditor>(processor); }

    // The controls carry the parameter ID as component ID. A missing one throws, which GoogleTest
    // reports as a failure, because the fatal ASSERT macros cannot be used in a function that
    // returns a value.
    juce::Slider& control(const char* id)
    {
        auto* c = dynamic_cast<juce::Slider*>(editor->findChildWithID(id));
        if (c == nullptr)
            throw std::runtime_error(std::string("no control ") + id);
        return *c;
    }

    // The pointer is used unchecked, so the ID has to be one that the processor's parameter tree
    // contains.
    juce::RangedAudioParameter& parameter(const char* id)
    {
        return *processor.getTreeState().getParameter(id);
    }

    // Takes the value in plain units and notifies without opening a gesture, which is how host
    // automation looks to the window: a HostLog sees a single "value".
    void setParameter(const char* id, float value)
    {
        auto& p = parameter(id);
        p.setValueNotifyingHost(p.convertTo0to1(value));
    }

    // Declared before the editor so that it is destroyed after it; the editor refers to the
    // processor for as long as it lives.
    PluginProcessor processor;
    std::unique_ptr<PluginEditor> editor;
};

// The rotary knobs without the reverb selector, whose value is a panel position and not the
// parameter's own number, and which therefore needs separate checks.
const char* const knobIDs[] = { P::gainID, P::outputID, P::decayID, P::mixID,
                                P::preDelayID, P::hpID, P::lpID, P::saturationID };
} // namespace

//==============================================================================
TEST_F(EditorTest, ControlsAreLaidOutOnTheArtworkAt100Percent)
{
    // Nothing was stored beforehand, so this opens at the processor's default choice, 100 %. The
    // height is the panel picture's proportion applied to the width: 900 × 559 / 1541 = 326.5,
    // giving 326.
    open();
    ASSERT_EQ(editor->getWidth(), 900);
    ASSERT_EQ(editor->getHeight(), 326);

    // Position is split in two: whole-pixel bounds, and the fraction left over as a translation.
    // For Input the scaled centre is (377.28 - 200) × 900 / 1541 = 103.538; the bounds are centred
    // on 57 + 46 = 103, and dx carries the remaining 0.538.
    struct Row
    {
        const char* id;
        const char* title;
        juce::Rectangle<int> bounds;
        float dx, dy;
    };
    const Row rows[] = {
        { P::gainID, "Input", { 57, 31, 92, 92 }, 0.538f, 0.420f },
        { P::outputID, "Output", { 208, 31, 92, 92 }, -0.230f, 0.478f },
        { P::decayID, "Decay", { 358, 31, 92, 92 }, 0.504f, 0.058f },
        { P::mixID, "Mix", { 508, 30, 92, 92 }, 0.478f, 0.620f },
        { P::preDelayID, "Pre-delay", { 58, 184, 92, 92 }, -0.053f, 0.163f },
        { P::hpID, "High-pass", { 208, 184, 92, 92 }, 0.021f, 0.180f },
        { P::lpID, "Low-pass", { 358, 184, 92, 92 }, 0.387f, 0.396f },
        { P::saturationID, "Dirt", { 508, 184, 92, 92 }, -0.123f, 0.531f },
        { P::irChoiceID, "Reverb type", { 716, 112, 92, 92 }, -0.323f, -0.234f },
    };

    for (size_t r = 0; r < std::size(rows); ++r)
    {
        SCOPED_TRACE(rows[r].id);
        auto& c = control(rows[r].id);
        EXPECT_EQ(c.getBounds(), rows[r].bounds);
        const auto t = c.getTransform();
        // Any scaling or rotation in the transform would resample the artwork a second time, so a
        // pure translation is demanded.
        EXPECT_TRUE(t.isOnlyTranslation());
        EXPECT_NEAR(t.getTranslationX(), rows[r].dx, 0.001f);
        EXPECT_NEAR(t.getTranslationY(), rows[r].dy, 0.001f);
        EXPECT_EQ(c.getTitle(), rows[r].title);
        EXPECT_EQ(c.getName(), rows[r].title);
        // The table is in tab order, so moving a row changes the focus order this expects.
        EXPECT_EQ(c.getExplicitFocusOrder(), static_cast<int>(r) + 1);
        EXPECT_TRUE(c.getWantsKeyboardFocus());
        EXPECT_EQ(c.getSliderStyle(), juce::Slider::RotaryVerticalDrag);
        EXPECT_EQ(c.getTextBoxPosition(), juce::Slider::NoTextBox);
        EXPECT_FALSE(c.isScrollWheelEnabled());
        // 200 pixels of dragging cover the full range; the pixel distances in the drag tests
        // further down are worked out from this figure.
        EXPECT_EQ(c.getMouseDragSensitivity(), 200);
        EXPECT_FALSE(c.getVelocityBasedMode());
        // The selector alone may run past its ends, which is what makes wrapping possible. The IDs
        // are char pointers, so one side is turned into a string to compare text and not
        // addresses.
        EXPECT_EQ(c.getRotaryParameters().stopAtEnd, rows[r].id != std::string(P::irChoiceID));
    }
    EXPECT_FALSE(editor->isResizable());
    EXPECT_TRUE(editor->isOpaque());
}

TEST_F(EditorTest, WindowSizeFollowsTheStoredChoiceClamped)
{
    // stored is what the processor holds and applied is the choice after limiting to 1..4; side is
    // the edge of a control's square at that size.
    struct Case
    {
        int stored, width, height, applied, side;
    };
    const Case cases[] = {
        { 0, 675, 245, 1, 69 },
        { 1, 675, 245, 1, 69 },
        { 2, 900, 326, 2, 92 },
        { 3, 1125, 408, 3, 115 },
        { 4, 1350, 490, 4, 138 },
        { 5, 1350, 490, 4, 138 },
        { 7, 1350, 490, 4, 138 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.stored);
        // Stored before opening, because the window takes its first size from the processor while
        // it is being built.
        processor.sizeMenu = c.stored;
        open();
        EXPECT_EQ(editor->getWidth(), c.width);
        EXPECT_EQ(editor->getHeight(), c.height);
        EXPECT_EQ(editor->getCurrentSize(), c.applied);
        EXPECT_EQ(processor.sizeMenu.load(), c.stored); // displayed clamped, stored untouched

        // Every control is a square of the same side, its drawn centre exactly on the
        // design centre scaled to the window.
        const float scale = static_cast<float>(c.width) / 1541.0f;
        // The design centre of Input is moved to the origin of the panel picture and scaled. At
        // choice 3 the scale is 1125 / 1541 = 0.7300, so the centre lies at 177.28 × 0.7300 =
        // 129.42 across and 132.56 × 0.7300 = 96.78 down.
        const juce::Point<float> inputCentre { (377.28f - 200.0f) * scale, (383.56f - 251.0f) * scale };
        // Goes through all children, not just the named controls, so a component of another size
        // added to a freshly opened window fails here.
        for (auto* child : editor->getChildren())
        {
            EXPECT_EQ(child->getWidth(), c.side);
            EXPECT_EQ(child->getHeight(), c.side);
        }
        auto& input = control(P::gainID);
        const auto t = input.getTransform();
        // Bounds alone are up to a pixel fraction off; adding the translation gives the point
        // where the control really appears.
        const auto drawnCentre = input.getBounds().toFloat().getCentre() + juce::Point<float>(t.getTranslationX(), t.getTranslationY());
        EXPECT_NEAR(drawnCentre.x, inputCentre.x, 1e-3f);
        EXPECT_NEAR(drawnCentre.y, inputCentre.y, 1e-3f);
        editor.reset();
    }
}

TEST_F(EditorTest, TimerFollowsAChangedSizeChoice)
{
    open();
    EXPECT_TRUE(editor->isTimerRunning());
    EXPECT_EQ(editor->getTimerInterval(), 50);

    processor.sizeMenu = 3; // as a state load would, from another thread
    // The timer runs every 50 ms, so five seconds leave ample room on a slow machine, and a timer
    // that never reacts ends in a failed check instead of a hang.
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    // The timer's callback is delivered as a message, so nothing changes unless the queue is
    // pumped here. The thread sleeps when the queue is empty to avoid spinning.
    while (editor->getWidth() != 1125 && juce::Time::getMillisecondCounter() < deadline)
        if (! juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(5);

    EXPECT_EQ(editor->getWidth(), 1125);
    EXPECT_EQ(editor->getHeight(), 408);
    EXPECT_EQ(editor->getCurrentSize(), 3);
    EXPECT_EQ(control(P::irChoiceID).getWidth(), 115);
}

//==============================================================================
TEST(ArtworkLookAndFeel, FrameIndexRoundsHalvesToEven)
{
    struct Case
    {
        float sliderPos;
        int frame;
    };
    // Up to the middle the frame is 128 p, above it 64 + 126 (p - 0.5), rounded. 1/256 gives
    // exactly 0.5 and goes to 0, 3/256 gives 1.5 and goes to 2; rounding halves upwards would turn
    // the first into 1. Positions outside 0..1 are held to frames 0 and 127.
    const Case cases[] = {
        { 0.0f, 0 },
        { 0.25f, 32 },
        { 0.5f, 64 },
        { 0.75f, 96 }, // 95.5 -> 96
        { 1.0f, 127 },
        { 1.0f / 256.0f, 0 },
        { 3.0f / 256.0f, 2 },
        { -0.2f, 0 },
        { 1.3f, 127 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(zqv::panel::knobFrameIndex(c.sliderPos), c.frame) << c.sliderPos;
}

TEST(ArtworkLookAndFeel, FramesAreNamedAsTheCatalogueNamesThem)
{
    // Numbers are padded to five digits, and a longer one is kept whole, not cut. A name that
    // differs from the catalogue's by a single character finds no data.
    EXPECT_EQ(PanelAssets::frameResourceName("knob_", 0), "knob_00000_png");
    EXPECT_EQ(PanelAssets::frameResourceName("knob_", 7), "knob_00007_png");
    EXPECT_EQ(PanelAssets::frameResourceName("teal_", 127), "teal_00127_png");
    EXPECT_EQ(PanelAssets::frameResourceName("selector_", 87), "selector_00087_png");
    EXPECT_EQ(PanelAssets::frameResourceName("x_", 123456), "x_123456_png");

    // Every picture the window decodes is in the catalogue and decodes at its size:
    // the panel first, then 2 x 128 knob frames and the 16 selector slots.
    const auto pictures = PanelAssets::encodedPictures();
    // 1 panel + 2 × 128 knob frames + 16 selector frames = 273.
    ASSERT_EQ(pictures.size(), 273u);
    for (size_t i = 0; i < pictures.size(); ++i)
    {
        ASSERT_NE(pictures[i].data, nullptr) << i;
        const auto image = juce::ImageFileFormat::loadFrom(pictures[i].data, pictures[i].size);
        EXPECT_EQ(image.getBounds(), i == 0 ? juce::Rectangle<int>(1541, 559) : juce::Rectangle<int>(256, 256)) << i;
    }
    // Selector frame numbers are not a continuous run: 87 is a slot, 88 is not in the catalogue.
    EXPECT_FALSE(catalogueImage(PanelAssets::frameResourceName("selector_", 88)).isValid());
}

TEST(ArtworkLookAndFeel, DrawFrameScalesCentresAndLightensThroughTheAlphaMask)
{
    const auto background = juce::Colour(0xFF000000);
    // Renders one frame on black in a square the size of a control at 100 %, so any pixel that is
    // not black was touched by drawFrame.
    auto render = [&](const juce::Image& frame)
    {
        juce::Image target(juce::Image::ARGB, 92, 92, true);
        juce::Graphics g(target);
        g.fillAll(background);
        ArtworkLookAndFeel::drawFrame(g, frame, { 0.0f, 0.0f, 92.0f, 92.0f }, { 0.799f, { 0.002f, 0.0000845f } });
        return target;
    };

    juce::Image opaque(juce::Image::ARGB, 256, 256, true);
    // One flat colour, so resampling cannot alter the inside of the frame and any change there
    // comes from the lightening.
    opaque.clear(opaque.getBounds(), juce::Colour(100, 100, 100));
    const juce::Image transparent(juce::Image::ARGB, 256, 256, true);

    // Drawn 81.536 pixels wide from x 5.069 and y 5.225: pixel 4 and 87 stay clear.
    const auto drawn = render(opaque);
    // The lightening is white at 11/255: 100 + 155 × 11 / 255 = 106.7, so about 107 is expected.
    // One step of tolerance covers the rounding of the blend.
    const auto lightened = juce::Colour(100, 100, 100).interpolatedWith(juce::Colours::white, 11.0f / 255.0f);
    // The middle and the outermost fully covered pixels on each side. With a width of 81.536 the
    // left edge is (92 - 81.536) / 2 - 0.002 × 81.536 = 5.069 and the right edge 86.605, so pixels
    // 6 and 85 are fully covered.
    for (auto [x, y] : { std::pair { 46, 46 }, { 6, 46 }, { 85, 46 }, { 46, 6 }, { 46, 85 } })
        EXPECT_LE(maxChannelDifference(drawn.getPixelAt(x, y), lightened), 1) << x << "," << y;
    for (auto [x, y] : { std::pair { 4, 46 }, { 87, 46 }, { 46, 4 }, { 46, 87 } })
        EXPECT_EQ(drawn.getPixelAt(x, y), background) << x << "," << y;
    // Partly covered edge pixels (5.069 -> 0.93 covered; 86.605 -> 0.6 covered).
    EXPECT_GT(drawn.getPixelAt(5, 46).getRed(), drawn.getPixelAt(86, 46).getRed());
    EXPECT_GT(drawn.getPixelAt(86, 46).getRed(), 0);

    // The lightening fills the frame's alpha mask, not its rectangle; an invalid
    // frame draws nothing at all.
    for (const auto& frame : { transparent, juce::Image() })
    {
        const auto untouched = render(frame);
        for (int y = 0; y < 92; y += 5)
            for (int x = 0; x < 92; x += 5)
                ASSERT_EQ(untouched.getPixelAt(x, y), background) << x << "," << y;
    }
}

// Each control of an open window at 100 % draws exactly its strip's frame for its value.
TEST_F(EditorTest, EachControlDrawsTheRightFrameOfItsStrip)
{
    open();
    const juce::Rectangle<float> bounds(0.0f, 0.0f, 92.0f, 92.0f);

    struct Case
    {
        const char* id;
        double value; // knobs: the normalised parameter value; the selector: its position
        const char* frame;
        zqv::panel::StripPlacement placement;
        float trimDegrees;
    };
    // Covers both knob strips at and away from their ends, and four selector positions. The
    // selector's frame numbers do not rise with the position, and its trims differ, so a wrong
    // lookup in either table shows up as differing pixels.
    const Case cases[] = {
        { P::gainID, 0.75, "knob_00096_png", { 0.799f, { 0.002f, 0.0000845f } }, 0.0f },
        { P::lpID, 0.0, "knob_00000_png", { 0.799f, { 0.002f, 0.0000845f } }, 0.0f },
        { P::saturationID, 0.75, "teal_00096_png", { 0.798f, { 0.002f, 0.00023620001f } }, 0.0f },
        { P::saturationID, 1.0, "teal_00127_png", { 0.798f, { 0.002f, 0.00023620001f } }, 0.0f },
        { P::irChoiceID, 0.0, "selector_00048_png", { 0.799f, { 0.0004554f, 0.0000888f } }, -0.88413f },
        { P::irChoiceID, 5.0, "selector_00087_png", { 0.799f, { 0.0004554f, 0.0000888f } }, 0.1055f },
        { P::irChoiceID, 10.0, "selector_00000_png", { 0.799f, { 0.0004554f, 0.0000888f } }, -0.14655f },
        { P::irChoiceID, 15.0, "selector_00040_png", { 0.799f, { 0.0004554f, 0.0000888f } }, -0.5266f },
    };

    // Repeats the drawing steps a control should take: high-quality resampling, a turn about the
    // centre of the 92-pixel square, then the frame. The turn has to be set before drawing to have
    // any effect. -0.88413 degrees becomes -0.01543 radians; a knob's trim of 0 leaves the
    // transform neutral.
    auto expected = [&](const juce::Image& frame, const Case& c)
    {
        juce::Image image(juce::Image::ARGB, 92, 92, true);
        juce::Graphics g(image);
        g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
        g.addTransform(juce::AffineTransform::rotation(c.trimDegrees * 0.017453292f, 46.0f, 46.0f));
        ArtworkLookAndFeel::drawFrame(g, frame, bounds, c.placement);
        return image;
    };
    // Returns a count and not a yes or no, so a failure shows whether a few edge pixels or the
    // whole picture went wrong. Both images must have the same size.
    auto differingPixels = [](const juce::Image& a, const juce::Image& b)
    {
        int n = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                n += a.getPixelAt(x, y) != b.getPixelAt(x, y) ? 1 : 0;
        return n;
    };
    // The selector is set through the slider because the table gives its panel position, while its
    // parameter counts impulse responses in another order. Knobs are set through the parameter,
    // which also proves that the control follows it.
    auto snapshot = [&](const Case& c)
    {
        auto& slider = control(c.id);
        if (c.id == std::string(P::irChoiceID))
            slider.setValue(c.value, juce::sendNotificationSync);
        else
            parameter(c.id).setValueNotifyingHost(static_cast<float>(c.value));
        EXPECT_EQ(slider.getLocalBounds(), juce::Rectangle<int>(92, 92));
        return slider.createComponentSnapshot(slider.getLocalBounds());
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.id) + " " + c.frame);
        const auto drawn = snapshot(c);
        const auto frame = catalogueImage(c.frame);
        ASSERT_TRUE(frame.isValid());
        // Exact equality is possible because both sides go through the same drawFrame with the
        // same inputs.
        EXPECT_EQ(differingPixels(drawn, expected(frame, c)), 0);
    }

    // The two knob strips really are told apart: Dirt drawn from the grey strip would differ.
    const auto dirt = snapshot(cases[2]);
    // Same frame number and same placement, so the strip is the sole difference left. Without
    // this, the exact comparisons above would also pass if both strips held the same pictures.
    EXPECT_GT(differingPixels(dirt, expected(catalogueImage("knob_00096_png"), cases[2])), 0);
}

TEST(ArtworkLookAndFeel, MenuColours)
{
    ArtworkLookAndFeel lookAndFeel;
    EXPECT_EQ(lookAndFeel.findColour(juce::PopupMenu::backgroundColourId), juce::Colour(0xFF26282A));
    EXPECT_EQ(lookAndFeel.findColour(juce::PopupMenu::textColourId), juce::Colours::white);
}

//==============================================================================
namespace
{
using Frame = PanelAssets::Frame;
using FrameKey = std::pair<int, size_t>; // strip, frame

// 1541 × 559 × 4 = 3,445,676 bytes for the panel and 256 × 256 × 4 = 262,144 for one frame. The
// tests add these up and expect the shared total to match exactly.
constexpr std::size_t panelBytes = 1541u * 559u * 4u; // decoded as 8-bit ARGB
constexpr std::size_t frameBytes = 256u * 256u * 4u;

// Must stay in the order of zqv::panel::controls, because framesShownFor pairs the two lists by
// index.
const char* const controlIDs[] = { P::gainID, P::outputID, P::decayID, P::mixID, P::preDelayID,
                                   P::hpID, P::lpID, P::saturationID, P::irChoiceID };

// The frames a window of this processor shows, read from its parameters.
std::set<FrameKey> framesShownFor(PluginProcessor& processor)
{
    // A set, since two controls standing on the same frame of the same strip share one decoded
    // picture and must be counted once.
    std::set<FrameKey> frames;
    for (size_t r = 0; r < zqv::panel::controls.size(); ++r)
    {
        const auto strip = zqv::panel::controls[r].strip;
        auto& value = *processor.getTreeState().getParameter(controlIDs[r]);
        size_t frame = 0;
        if (strip == zqv::panel::Strip::selector)
        {
            // The parameter holds an impulse response number; its place in printedIRs is the panel
            // position and so the frame slot. IR 2 is found at index 12. Rounding is enough here
            // because the tests that use this helper set whole numbers.
            const auto ir = juce::roundToInt(value.convertFrom0to1(value.getValue()));
            const auto* slot = std::find(std::begin(zqv::controls::printedIRs), std::end(zqv::controls::printedIRs), ir);
            frame = static_cast<size_t>(slot - std::begin(zqv::controls::printedIRs));
        }
        else
            frame = static_cast<size_t>(zqv::panel::knobFrameIndex(value.getValue()));
        frames.insert({ static_cast<int>(strip), frame });
    }
    return frames;
}

// Asks the cache about 128 frames of each strip. The selector has just 16, and the comparisons
// with framesShownFor rely on isDecoded answering false for the rest.
std::set<FrameKey> decodedFrames(PanelAssets& assets)
{
    std::set<FrameKey> frames;
    for (auto strip : { zqv::panel::Strip::knob, zqv::panel::Strip::teal, zqv::panel::Strip::selector })
        for (size_t i = 0; i < 128; ++i)
            if (assets.isDecoded({ strip, i }))
                frames.insert({ static_cast<int>(strip), i });
    return frames;
}
} // namespace

// A window decodes the panel and the frames its controls stand on, read here from
// the parameters; painting it, at any size, needs nothing more. A second window
// decodes only the frames the first did not, and the last one to close frees all.
TEST_F(EditorTest, OpeningAWindowDecodesOnlyWhatItShows)
{
    struct Knob
    {
        const char* id;
        float normalised;
    };
    // size is the stored choice 1..4, knobs lists normalised values that leave the defaults, and
    // reverbType is an impulse response number in plain units.
    struct Case
    {
        const char* name;
        int size;
        std::vector<Knob> knobs;
        float reverbType;
    };
    // Input and Output share frame 96; Dirt stands on teal 127; IR 2 is selector slot 12.
    const Case cases[] = {
        { "defaults at 100 %", 2, {}, 0.0f },
        { "changed at 150 %", 4, { { P::gainID, 0.75f }, { P::outputID, 0.75f }, { P::saturationID, 1.0f } }, 2.0f },
        { "changed at 75 %", 1, { { P::gainID, 0.1f }, { P::decayID, 0.9f }, { P::lpID, 0.3f } }, 15.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each round has to start with nobody holding the artwork, or frames left from the
        // previous round would hide missing decodes.
        ASSERT_EQ(PanelAssets::sharedMemoryBytes(), 0u);
        PluginProcessor second; // stays at its defaults
        // The processor lives through all the rounds, so each starts by undoing the settings of
        // the one before.
        for (const auto* id : controlIDs)
            parameter(id).setValueNotifyingHost(parameter(id).getDefaultValue());
        for (const auto& knob : c.knobs)
            parameter(knob.id).setValueNotifyingHost(knob.normalised);
        setParameter(P::irChoiceID, c.reverbType);
        processor.sizeMenu = c.size;
        // Worked out before the window exists, from the parameters alone, so the expectation does
        // not depend on the cache.
        const auto shown = framesShownFor(processor);

        // The counter runs on for the life of the process and is not reset, hence the subtraction
        // in the checks below.
        const auto before = PanelAssets::decodeCount();
        open();
        // Taken after opening, so it joins the artwork the window already holds. It also keeps
        // that artwork alive when both windows are closed at the end of the round.
        juce::SharedResourcePointer<PanelAssets> assets;
        EXPECT_TRUE(assets->isPanelDecoded());
        EXPECT_EQ(decodedFrames(*assets), shown);
        EXPECT_EQ(PanelAssets::decodeCount() - before, 1 + static_cast<int>(shown.size()));
        // The total is exact at this point because no messages have been pumped since opening; the
        // memory made ready for later frames arrives with those.
        EXPECT_EQ(PanelAssets::sharedMemoryBytes(), panelBytes + shown.size() * frameBytes);

        // Painting, and painting at every other size, decodes nothing more.
        for (int step = 0; step < 4; ++step)
        {
            // Walks through all four sizes and ends on the starting one: from choice 2 it gives 3,
            // 4, 1, 2.
            processor.sizeMenu = 1 + (c.size + step) % 4;
            // Applied directly, since the timer that would otherwise notice the new choice does
            // not run without the message loop.
            editor->applySize();
            ASSERT_TRUE(editor->createComponentSnapshot(editor->getLocalBounds()).isValid());
        }
        EXPECT_EQ(PanelAssets::decodeCount() - before, 1 + static_cast<int>(shown.size()));

        // A second instance's window: only the frames the first one lacks.
        auto both = shown;
        const auto secondShows = framesShownFor(second);
        both.insert(secondShows.begin(), secondShows.end());
        auto other = std::make_unique<PluginEditor>(second);
        EXPECT_EQ(decodedFrames(*assets), both);
        EXPECT_EQ(PanelAssets::decodeCount() - before, 1 + static_cast<int>(both.size()));

        editor.reset();
        other.reset();
        // The local pointer is now the last holder. Its end of scope frees the artwork, which the
        // next round and the check after the loop depend on.
        EXPECT_EQ(PanelAssets::sharedMemoryBytes(), panelBytes + both.size() * frameBytes); // still held here
    }

    // The last holder gone, the artwork is freed; the next window decodes again.
    EXPECT_EQ(PanelAssets::sharedMemoryBytes(), 0u);
    // A fresh window after the release has to pay for the panel and all its frames again, which
    // proves that nothing lingered in a hidden cache.
    const auto before = PanelAssets::decodeCount();
    open();
    EXPECT_EQ(PanelAssets::decodeCount() - before, 1 + static_cast<int>(framesShownFor(processor).size()));
}

// Dragging a control through its whole range and back decodes each frame the first
// time the control draws it, and never again.
TEST_F(EditorTest, DraggingDecodesEachFrameOnce)
{
    // frames is the number of different pictures a full travel must show: 128 for a knob strip, 16
    // for the selector.
    struct Case
    {
        const char* id;
        zqv::panel::Strip strip;
        size_t frames;
    };
    const Case cases[] = {
        { P::gainID, zqv::panel::Strip::knob, 128 },
        { P::saturationID, zqv::panel::Strip::teal, 128 },
        { P::irChoiceID, zqv::panel::Strip::selector, 16 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        // Starts at the bottom of the range, so that 200 pixels upwards cover all of it.
        parameter(c.id).setValueNotifyingHost(0.0f);
        open();
        juce::SharedResourcePointer<PanelAssets> assets;
        auto& slider = control(c.id);

        // decodedBefore includes frames other controls on the same strip brought in at opening; a
        // drag over those must cost nothing, so they are left out of the expected count.
        std::set<size_t> decodedBefore, visited;
        for (size_t i = 0; i < c.frames; ++i)
            if (assets->isDecoded({ c.strip, i }))
                decodedBefore.insert(i);
        ASSERT_FALSE(decodedBefore.empty()); // the frame it stands on, decoded on opening
        const auto before = PanelAssets::decodeCount();

        // 200 pixels up, a full travel, and back; drawn after every pixel.
        const juce::Point<float> centre(46.0f, 46.0f);
        slider.mouseDown(mouseAt(slider, centre, centre));
        // One pixel is 1/200 of the travel, at most 128 / 200 = 0.64 of a frame, so no knob frame
        // is skipped on the way.
        for (int pixel = 1; pixel <= 400; ++pixel)
        {
            // Rises to 200 and falls back: pixel 150 gives 150, pixel 250 also gives 150, pixel
            // 400 gives 0. The way back passes over frames already decoded.
            const auto offset = static_cast<float>(pixel <= 200 ? pixel : 400 - pixel);
            slider.mouseDrag(mouseAt(slider, centre.translated(0.0f, -offset), centre));
            const auto shown = ArtworkLookAndFeel::frameShownBy(slider);
            ASSERT_EQ(shown.strip, c.strip);
            visited.insert(shown.index);

            // The snapshot makes the control paint now. Decoding happens when a frame is drawn, so
            // without it the drag would cost nothing and the checks would fail.
            slider.createComponentSnapshot(slider.getLocalBounds());
            ASSERT_TRUE(assets->isDecoded(shown)) << pixel;
            std::set<size_t> newlyShown;
            for (auto i : visited)
                if (decodedBefore.count(i) == 0)
                    newlyShown.insert(i);
            // Checked after each pixel and not just at the end, so both decoding ahead of need and
            // decoding a frame twice are caught where they happen.
            ASSERT_EQ(PanelAssets::decodeCount() - before, static_cast<int>(newlyShown.size())) << pixel;
        }
        slider.mouseUp(mouseAt(slider, centre, centre));

        EXPECT_EQ(visited.size(), c.frames); // the drag went through every frame
        EXPECT_EQ(PanelAssets::decodeCount() - before, static_cast<int>(c.frames - decodedBefore.size()));
        editor.reset();
    }
}

// Once the messages an opening leaves pending have run, memory for the next frames
// is ready: frames decoded then take it, so that a drag costs no fresh memory.
TEST_F(EditorTest, FramesDecodedAfterOpeningUseTheMemoryMadeReady)
{
    open();
    juce::SharedResourcePointer<PanelAssets> assets;
    const auto opened = PanelAssets::sharedMemoryBytes();
    // Runs until the queue reports nothing pending. The spare memory is set up by these messages,
    // so measuring earlier would miss it.
    while (juce::dispatchNextMessageOnSystemQueue(true))
    {
    }
    const auto ready = PanelAssets::sharedMemoryBytes();
    // At least, not exactly: the requirement is room for framesReady further frames.
    EXPECT_GE(ready - opened, PanelAssets::framesReady * frameBytes);

    auto& input = control(P::gainID);
    // 0.3 × 128 = 38.4 gives frame 38; 64 + 126 × 0.3 = 101.8 gives frame 102. Each must still be
    // undecoded, or the unchanged memory total below would prove nothing.
    for (const auto value : { 0.3f, 0.8f }) // frames 38 and 102, not shown on opening
    {
        SCOPED_TRACE(value);
        const Frame frame { zqv::panel::Strip::knob, static_cast<size_t>(zqv::panel::knobFrameIndex(value)) };
        ASSERT_FALSE(assets->isDecoded(frame));
        parameter(P::gainID).setValueNotifyingHost(value);
        input.createComponentSnapshot(input.getLocalBounds());
        EXPECT_TRUE(assets->isDecoded(frame));
        // The frame is decoded, yet the total stays where it was: the picture went into memory
        // that was already counted.
        EXPECT_EQ(PanelAssets::sharedMemoryBytes(), ready);
    }
}

// Two instances may open their windows at once; whichever thread asks first decodes
// a picture, and both get the same pixels.
TEST(PanelAssets, ThreadsAskingAtOnceShareOneDecodeOfEachPicture)
{
    // Also keeps the artwork alive for the whole test. Without it, one thread could finish and
    // release everything before the other begins, and each picture would be decoded twice.
    juce::SharedResourcePointer<PanelAssets> held; // both threads share this artwork
    const auto before = PanelAssets::decodeCount();
    const std::vector<Frame> frames = { { zqv::panel::Strip::knob, 3 }, { zqv::panel::Strip::teal, 3 }, { zqv::panel::Strip::selector, 15 }, { zqv::panel::Strip::knob, 127 } };

    // A small starting gate: each thread counts itself in and waits for the other, so that their
    // requests really overlap.
    std::atomic<int> ready { 0 };
    // One list per thread, so neither needs a lock; they are read after both joins.
    std::vector<juce::Image> seen[2];
    auto open = [&](int t)
    {
        juce::SharedResourcePointer<PanelAssets> assets;
        ++ready;
        while (ready.load() < 2)
            std::this_thread::yield();
        // The first thread prepares all frames in one call while the second goes straight to
        // asking for them one by one, which sets the two ways of decoding against each other.
        if (t == 0)
            assets->prepare(frames);
        seen[t].push_back(assets->panel());
        // The second thread asks in reverse order, so the two meet in the middle instead of
        // following one another through the list.
        for (size_t i = 0; i < frames.size(); ++i)
            seen[t].push_back(assets->frame(frames[t == 0 ? i : frames.size() - 1 - i]));
        // Puts the second thread's frames back in list order. Entry 0 is the panel, which both
        // asked for first, so it stays where it is and the lists match index by index.
        if (t == 1)
            std::reverse(seen[t].begin() + 1, seen[t].end());
    };
    std::thread first(open, 0), second(open, 1);
    first.join();
    second.join();

    EXPECT_EQ(PanelAssets::decodeCount() - before, 1 + static_cast<int>(frames.size()));
    for (size_t i = 0; i < seen[0].size(); ++i)
    {
        ASSERT_TRUE(seen[0][i].isValid()) << i;
        // Compares the shared pixel objects, not the colours: two separate decodes of one picture
        // would look alike but fail here.
        EXPECT_EQ(seen[0][i].getPixelData(), seen[1][i].getPixelData()) << i;
    }

    // A frame outside its strip is no picture and costs no decode.
    EXPECT_FALSE(held->frame({ zqv::panel::Strip::selector, 16 }).isValid());
    EXPECT_FALSE(held->frame({ zqv::panel::Strip::knob, 128 }).isValid());
    EXPECT_EQ(PanelAssets::decodeCount() - before, 1 + static_cast<int>(frames.size()));
}

//==============================================================================
TEST_F(EditorTest, ArrowKeysOnAKnobAreOneCompleteGestureEach)
{
    open();
    struct Case
    {
        const char* id;
        juce::KeyPress key;
        bool consumed;
        float delta;
    };
    // Steps are in the parameter's units. Gain spans 60, so one key is 60 / 100 = 0.6. The rows
    // with a modifier or another key expect false, which lets the key travel on to the parent
    // component.
    const Case cases[] = {
        { P::gainID, juce::KeyPress(juce::KeyPress::upKey), true, 0.6f }, // no interval: 1 % of -30..30
        { P::gainID, juce::KeyPress(juce::KeyPress::rightKey), true, 0.6f },
        { P::gainID, juce::KeyPress(juce::KeyPress::downKey), true, -0.6f },
        { P::mixID, juce::KeyPress(juce::KeyPress::leftKey), true, -1.0f },
        { P::mixID, juce::KeyPress(juce::KeyPress::upKey, juce::ModifierKeys::shiftModifier, 0), false, 0.0f },
        { P::mixID, juce::KeyPress(juce::KeyPress::upKey, juce::ModifierKeys::ctrlModifier, 0), false, 0.0f },
        { P::mixID, juce::KeyPress(juce::KeyPress::pageUpKey), false, 0.0f },
        { P::mixID, juce::KeyPress(juce::KeyPress::homeKey), false, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.id) + " " + c.key.getTextDescription().toStdString());
        auto& knob = control(c.id);
        HostLog log(parameter(c.id));
        // Read again for each row because the steps add up across rows; the check is on the
        // difference and not on a fixed value.
        const auto before = parameter(c.id).convertFrom0to1(parameter(c.id).getValue());

        EXPECT_EQ(knob.keyPressed(c.key), c.consumed);

        const auto after = parameter(c.id).convertFrom0to1(parameter(c.id).getValue());
        EXPECT_NEAR(after - before, c.delta, 1e-4f);
        if (c.consumed)
            EXPECT_EQ(log.events, (std::vector<std::string> { "begin", "value", "end" }));
        else
            EXPECT_TRUE(log.events.empty());
    }
}

TEST_F(EditorTest, KeysDuringAMouseDragJoinItsGesture)
{
    open();
    for (const auto* id : { P::gainID, P::irChoiceID })
    {
        SCOPED_TRACE(id);
        auto& c = control(id);
        HostLog log(parameter(id));
        const juce::Point<float> centre(46.0f, 46.0f);

        // The press opens the gesture. The two keys then add values without a begin and end of
        // their own, so the host sees one undisturbed gesture that closes with the button.
        c.mouseDown(mouseAt(c, centre, centre));
        EXPECT_TRUE(c.keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
        EXPECT_TRUE(c.keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
        c.mouseUp(mouseAt(c, centre, centre));

        EXPECT_EQ(log.events, (std::vector<std::string> { "begin", "value", "value", "end" }));
    }
}

TEST_F(EditorTest, DraggingTheSelectorPastEitherEndWrapsAround)
{
    open();
    auto& selector = control(P::irChoiceID);
    HostLog log(parameter(P::irChoiceID));
    const juce::Point<float> start(46.0f, 46.0f);

    // Position 15: 6.25 pixels up from the centre of its sector reaches position 0.
    setParameter(P::irChoiceID, 5.0f);
    ASSERT_EQ(selector.getValue(), 15.0);
    // Drops the "value" written by setParameter, which would otherwise come first in the list
    // checked below.
    log.clear();
    selector.mouseDown(mouseAt(selector, start, start));
    // A sector is 200 / 16 = 12.5 pixels and the drag starts in its middle, so the border lies
    // 6.25 pixels away: 6 stays on 15, 7 crosses to 0. At 20 pixels, 13.75 beyond that border, the
    // next sector has been entered as well, giving 1.
    selector.mouseDrag(mouseAt(selector, start.translated(0.0f, -6.0f), start));
    EXPECT_EQ(selector.getValue(), 15.0);
    selector.mouseDrag(mouseAt(selector, start.translated(0.0f, -7.0f), start));
    EXPECT_EQ(selector.getValue(), 0.0);
    selector.mouseDrag(mouseAt(selector, start.translated(0.0f, -20.0f), start));
    EXPECT_EQ(selector.getValue(), 1.0);
    selector.mouseUp(mouseAt(selector, start.translated(0.0f, -20.0f), start));
    // Four events for three drag steps: the first step stayed in its sector and must not notify
    // the host.
    EXPECT_EQ(log.events, (std::vector<std::string> { "begin", "value", "value", "end" }));
    EXPECT_EQ(log.values, (std::vector<float> { 0.0f, 1.0f })); // positions 0 and 1: Gate 1, Gate 2

    // Position 0 dragged down continues with 15 ("Small 4", IR 5).
    selector.setValue(0.0, juce::sendNotificationSync);
    selector.mouseDown(mouseAt(selector, start, start));
    selector.mouseDrag(mouseAt(selector, start.translated(0.0f, 7.0f), start));
    selector.mouseUp(mouseAt(selector, start.translated(0.0f, 7.0f), start));
    EXPECT_EQ(selector.getValue(), 15.0);
    // Position 15 has to reach the parameter as IR 5, not as 15.
    EXPECT_EQ(parameter(P::irChoiceID).convertFrom0to1(parameter(P::irChoiceID).getValue()), 5.0f);
}

TEST_F(EditorTest, SelectorMapsPositionsToEqualSectorsAndWrapsWithArrowKeys)
{
    open();
    auto& selector = control(P::irChoiceID);
    // Each position stands at the middle of its sixteenth: (0 + 0.5) / 16 = 0.03125 and (15 + 0.5)
    // / 16 = 0.96875. The way back, 0.5 × 16 - 0.5 = 7.5, is not snapped to a whole position.
    EXPECT_DOUBLE_EQ(selector.valueToProportionOfLength(0.0), 0.03125);
    EXPECT_DOUBLE_EQ(selector.valueToProportionOfLength(15.0), 0.96875);
    EXPECT_DOUBLE_EQ(selector.proportionOfLengthToValue(0.5), 7.5);

    struct Case
    {
        double from;
        int key;
        double to;
    };
    const Case cases[] = {
        { 15.0, juce::KeyPress::upKey, 0.0 },
        { 0.0, juce::KeyPress::downKey, 15.0 },
        { 15.0, juce::KeyPress::rightKey, 0.0 },
        { 0.0, juce::KeyPress::leftKey, 15.0 },
        { 6.0, juce::KeyPress::upKey, 7.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.from);
        selector.setValue(c.from, juce::sendNotificationSync);
        // Created after the starting position is set, so the log holds nothing but the key's own
        // gesture.
        HostLog log(parameter(P::irChoiceID));
        EXPECT_TRUE(selector.keyPressed(juce::KeyPress(c.key)));
        EXPECT_EQ(selector.getValue(), c.to);
        EXPECT_EQ(log.events, (std::vector<std::string> { "begin", "value", "end" }));
        // The host receives the impulse response printed at the new position, not the position
        // itself.
        EXPECT_EQ(log.values.at(0), static_cast<float>(zqv::controls::printedIRs[static_cast<int>(c.to)]));
    }

    // Modified arrows and other keys are not the selector's.
    selector.setValue(3.0, juce::sendNotificationSync);
    // Returning false hands the key on, and the value check below makes sure it was not acted upon
    // either.
    EXPECT_FALSE(selector.keyPressed(juce::KeyPress(juce::KeyPress::upKey, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_FALSE(selector.keyPressed(juce::KeyPress(juce::KeyPress::pageDownKey)));
    EXPECT_EQ(selector.getValue(), 3.0);
}

TEST_F(EditorTest, SelectorAndReverbTypeFollowEachOtherWithoutWritingBack)
{
    open();
    auto& selector = control(P::irChoiceID);
    HostLog log(parameter(P::irChoiceID));

    // Host automation: IR 12 ("Small 1") sits at panel position 2; values truncate.
    for (const float hostValue : { 12.0f, 12.9f })
    {
        log.clear();
        setParameter(P::irChoiceID, hostValue);
        EXPECT_EQ(selector.getValue(), 2.0);
        // The selector moves to follow the parameter. If that movement were written back, a second
        // "value" or a whole gesture would appear and disturb the host's automation.
        EXPECT_EQ(log.events, (std::vector<std::string> { "value" })); // the host's own write only
        EXPECT_EQ(selector.getTextFromValue(selector.getValue()), "Small 1");
    }

    // By hand: position 2 writes IR 12 as one gesture; position 12 writes IR 2.
    setParameter(P::irChoiceID, 0.0f);
    log.clear();
    selector.setValue(2.0, juce::sendNotificationSync);
    selector.setValue(12.0, juce::sendNotificationSync);
    // A change outside a mouse drag is wrapped in a gesture of its own, so two settings give two
    // complete gestures.
    EXPECT_EQ(log.events, (std::vector<std::string> { "begin", "value", "end", "begin", "value", "end" }));
    EXPECT_EQ(log.values, (std::vector<float> { 12.0f, 2.0f }));

    // Text is matched without regard to case or surrounding spaces and gives the panel position.
    // The selector stands on 12 at this point, which is also why the unknown name below returns
    // 12.
    EXPECT_EQ(selector.getValueFromText("Large 1"), 12.0);
    EXPECT_EQ(selector.getValueFromText("  large 1 "), 12.0);
    EXPECT_EQ(selector.getValueFromText("Cathedral"), 12.0); // unknown: stays where it is
}

TEST_F(EditorTest, KnobsReadTheirValueWithOneDecimalAndTheirUnit)
{
    open();
    struct Case
    {
        const char* id;
        float value;
        const char* text;
    };
    // 3.25 lies exactly between two decimals and prints as 3.2. For Dirt, 10 on its 0..40 range is
    // a quarter of the way, hence 25.0 %.
    const Case cases[] = {
        { P::gainID, -6.0f, "-6.0 dB" }, { P::outputID, 3.25f, "3.2 dB" }, { P::mixID, 50.0f, "50.0 %" }, { P::preDelayID, 120.0f, "120.0 ms" }, { P::decayID, 100.0f, "100.0 %" }, { P::lpID, 5000.0f, "5000.0 Hz" }, { P::hpID, 20.0f, "20.0 Hz" }, { P::saturationID, 10.0f, "25.0 %" }, // Dirt shows 2.5 times its value
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        setParameter(c.id, c.value);
        auto& knob = control(c.id);
        const auto handler = createHandler(knob);
        ASSERT_NE(handler->getValueInterface(), nullptr);
        EXPECT_EQ(handler->getRole(), juce::AccessibilityRole::slider);
        EXPECT_EQ(handler->getValueInterface()->getCurrentValueAsString(), c.text);
        // The number stays in the parameter's units even where the text is scaled: Dirt reports 10
        // here while its text says 25.0 %.
        EXPECT_NEAR(handler->getValueInterface()->getCurrentValue(), c.value, 1e-3);
    }
}

TEST_F(EditorTest, ScreenReaderChangesAreCompleteGestures)
{
    open();
    // The handler owns the value interface, so the raw pointer below lives as long as this
    // variable, and both depend on the open window.
    const auto selectorHandler = createHandler(control(P::irChoiceID));
    auto* selector = selectorHandler->getValueInterface();
    ASSERT_NE(selector, nullptr);
    EXPECT_FALSE(selector->isReadOnly());
    EXPECT_EQ(selector->getCurrentValueAsString(), "Gate 1");
    const auto selectorRange = selector->getRange();
    EXPECT_EQ(selectorRange.getMinimumValue(), 0.0);
    EXPECT_EQ(selectorRange.getMaximumValue(), 15.0);
    EXPECT_EQ(selectorRange.getInterval(), 1.0);

    {
        HostLog log(parameter(P::irChoiceID));
        // The text goes through the selector's own lookup: "Large 1" is position 12, and position
        // 12 is written to the host as IR 2.
        selector->setValueAsString("Large 1");
        EXPECT_EQ(control(P::irChoiceID).getValue(), 12.0);
        EXPECT_EQ(log.events, (std::vector<std::string> { "begin", "value", "end" }));
        EXPECT_EQ(log.values, (std::vector<float> { 2.0f })); // IR index of "Large 1"
    }

    const auto dirtHandler = createHandler(control(P::saturationID));
    auto* dirt = dirtHandler->getValueInterface();
    const auto dirtRange = dirt->getRange();
    EXPECT_EQ(dirtRange.getMinimumValue(), 0.0);
    EXPECT_EQ(dirtRange.getMaximumValue(), 40.0);
    // 40 / 100 = 0.4, the same hundredth that an arrow key moves a knob without an interval.
    EXPECT_NEAR(dirtRange.getInterval(), 0.4, 1e-9); // no interval: a hundredth of the range
    {
        HostLog log(parameter(P::saturationID));
        // The shown percentage is 2.5 times the stored value, so 50 / 2.5 = 20 must arrive. Taking
        // the text at face value would ask for 50, beyond the range.
        dirt->setValueAsString("50.0 %"); // shown as percent, stored on 0..40
        EXPECT_EQ(log.events, (std::vector<std::string> { "begin", "value", "end" }));
        EXPECT_NEAR(log.values.at(0), 20.0f, 1e-4f);
    }

    // During a drag of the same knob the change joins the drag's gesture.
    auto& knob = control(P::saturationID);
    // A new log, so it starts empty and the three events below belong to this drag alone.
    HostLog log(parameter(P::saturationID));
    const juce::Point<float> centre(46.0f, 46.0f);
    knob.mouseDown(mouseAt(knob, centre, centre));
    // Comes while the button is down. A gesture of its own would give the host a second begin
    // inside the open one.
    dirt->setValue(30.0);
    knob.mouseUp(mouseAt(knob, centre, centre));
    EXPECT_EQ(log.events, (std::vector<std::string> { "begin", "value", "end" }));
    EXPECT_NEAR(log.values.at(0), 30.0f, 1e-4f);
}

TEST_F(EditorTest, DoubleClickReturnsEveryControlToItsDefault)
{
    for (const auto* id : knobIDs)
    {
        auto& p = parameter(id);
        // Picks the far side: a default above 0.5 goes to 0.1, any other to 0.9. Each knob
        // therefore starts at least 0.4 from its default, and the return cannot pass by accident.
        p.setValueNotifyingHost(p.getDefaultValue() > 0.5f ? 0.1f : 0.9f);
    }
    setParameter(P::irChoiceID, 12.0f);
    open();
    ASSERT_EQ(control(P::irChoiceID).getValue(), 2.0);

    for (const auto* id : knobIDs)
    {
        SCOPED_TRACE(id);
        auto& knob = control(id);
        // Calls the handler directly, with no presses before it; the point checked is that it
        // restores the parameter's default.
        knob.mouseDoubleClick(mouseAt(knob, { 46.0f, 46.0f }, { 46.0f, 46.0f }));
        EXPECT_FLOAT_EQ(parameter(id).getValue(), parameter(id).getDefaultValue());
    }

    auto& selector = control(P::irChoiceID);
    HostLog log(parameter(P::irChoiceID));
    // Alt-click does the same as a double-click.
    const juce::Point<float> centre(46.0f, 46.0f);
    // Needs both flags: the left button makes it an ordinary press, and Alt turns that press into
    // a reset. The log must show a closed gesture even though no mouseUp follows.
    selector.mouseDown(mouseAt(selector, centre, centre,
                               juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::altModifier)));
    EXPECT_EQ(selector.getValue(), 0.0);
    EXPECT_EQ(log.events, (std::vector<std::string> { "begin", "value", "end" }));
    EXPECT_EQ(log.values, (std::vector<float> { 0.0f }));
}

TEST_F(EditorTest, HostLearnsWhichParameterAControlBelongsTo)
{
    open();
    EXPECT_EQ(editor->getControlParameterIndex(control(P::saturationID)), parameter(P::saturationID).getParameterIndex());
    EXPECT_EQ(editor->getControlParameterIndex(control(P::irChoiceID)), parameter(P::irChoiceID).getParameterIndex());
    EXPECT_EQ(editor->getControlParameterIndex(control(P::gainID)), 0);
    // -1 tells the host that the place belongs to no parameter, as for the bare window.
    EXPECT_EQ(editor->getControlParameterIndex(*editor), -1);

    // Anything inside a control counts as that control.
    juce::Component inner;
    // A child added this way is not owned by the control, so it is taken out again before the
    // local object ends.
    control(P::hpID).addChildComponent(inner);
    EXPECT_EQ(editor->getControlParameterIndex(inner), parameter(P::hpID).getParameterIndex());
    control(P::hpID).removeChildComponent(&inner);
}

TEST_F(EditorTest, SizeMenuTicksTheStoredChoiceAndAppliesThePick)
{
    open();
    // Builds the menu afresh on each call, so the tick reflects what the processor holds at that
    // moment.
    auto items = [&]
    {
        std::vector<std::tuple<int, std::string, bool, bool>> result;
        const auto menu = editor->createSizeMenu();
        for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        {
            const auto& item = it.getItem();
            result.emplace_back(item.itemID, item.text.toStdString(), item.isEnabled, item.isTicked);
        }
        return result;
    };
    using Item = std::tuple<int, std::string, bool, bool>;
    EXPECT_EQ(items(), (std::vector<Item> { { 1, "75%", true, false }, { 2, "100%", true, true }, { 3, "125%", true, false }, { 4, "150%", true, false } }));
    processor.sizeMenu = 9;
    for (const auto& item : items())
        EXPECT_FALSE(std::get<3>(item)); // an out-of-range choice ticks nothing
    processor.sizeMenu = 2;

    // Becomes null when the editor is destroyed, which is what the last case relies on: a menu's
    // answer can arrive after its window has gone.
    const juce::Component::SafePointer<PluginEditor> safe(editor.get());
    // Stores the choice and resizes in the same call; no message is pumped before the checks, so
    // the timer cannot have done it.
    PluginEditor::sizeMenuChosen(safe, 4);
    EXPECT_EQ(processor.sizeMenu.load(), 4);
    EXPECT_EQ(editor->getBounds(), juce::Rectangle<int>(0, 0, 1350, 490));
    EXPECT_EQ(editor->getCurrentSize(), 4);

    // JUCE menus report 0 when closed without a pick, so 0 must leave both the stored choice and
    // the window alone.
    PluginEditor::sizeMenuChosen(safe, 0); // dismissed
    EXPECT_EQ(processor.sizeMenu.load(), 4);
    EXPECT_EQ(editor->getWidth(), 1350);

    editor.reset(); // the window went away while the menu was open
    // With the window gone the pick is dropped altogether: the stored choice stays 4 and does not
    // become 1.
    PluginEditor::sizeMenuChosen(safe, 1);
    EXPECT_EQ(processor.sizeMenu.load(), 4);
}

TEST_F(EditorTest, ClosingDuringADragEndsTheOpenGesture)
{
    for (const auto* id : { P::decayID, P::irChoiceID })
    {
        SCOPED_TRACE(id);
        open();
        // Made after opening but independent of the editor, so it is still listening when the
        // editor is destroyed below.
        HostLog log(parameter(id));
        auto& c = control(id);
        const juce::Point<float> centre(46.0f, 46.0f);
        c.mouseDown(mouseAt(c, centre, centre));
        c.mouseDrag(mouseAt(c, centre.translated(0.0f, 30.0f), centre));
        ASSERT_EQ(log.count("begin"), 1);
        ASSERT_EQ(log.count("end"), 0);

        // No mouseUp will ever come, so the closing window has to send the missing end itself. A
        // host left with an open gesture would go on treating the parameter as held.
        editor.reset();
        EXPECT_EQ(log.count("begin"), 1);
        EXPECT_EQ(log.count("end"), 1);
        EXPECT_EQ(log.events.back(), "end");
    }
}

//==============================================================================
// The window as drawn at every size, for defaults and for a changed setting. Each
// control must draw inside its own frame square and nowhere else; everything
// outside is the panel picture stretched over the background fill. The pictures
// are written to the build folder for a person to look at.
TEST_F(EditorTest, SnapshotsShowThePanelAndEveryControlAtEverySize)
{
    const auto outputFolder = juce::File(TINDERHALL_SNAPSHOT_DIR);
    ASSERT_TRUE(outputFolder.createDirectory());
    const auto panel = catalogueImage("panel_png");
    ASSERT_TRUE(panel.isValid());

    auto save = [&](const juce::Image& image, const juce::String& name)
    {
        const auto file = outputFolder.getChildFile(name);
        // A JUCE file stream opened on an existing file continues at its end, so an old picture
        // has to be removed first or the new one would be appended to it.
        file.deleteFile();
        juce::FileOutputStream stream(file);
        ASSERT_TRUE(stream.openedOk());
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
    };

    struct Square
    {
        juce::Point<float> centre;
        float half;
    };
    const char* const ids[] = { P::gainID, P::outputID, P::decayID, P::mixID, P::preDelayID,
                                P::hpID, P::lpID, P::saturationID, P::irChoiceID };

    for (int size = 1; size <= 4; ++size)
    {
        SCOPED_TRACE(size);
        processor.sizeMenu = size;
        for (const auto* id : ids)
        {
            // The previous size left three controls changed; without this the "defaults" picture
            // would show those values from the second round on.
            auto& p = parameter(id);
            p.setValueNotifyingHost(p.getDefaultValue());
        }
        open();
        const auto w = editor->getWidth();
        const auto h = editor->getHeight();

        // Frame squares: centred on the drawn centre, 0.886 of the side; the selector
        // may turn by up to 2.4 degrees, which grows its corners by about 4 %.
        std::vector<Square> squares;
        for (const auto* id : ids)
        {
            auto& c = control(id);
            const auto t = c.getTransform();
            // The half side in pixels with room for the turned corners and 1.5 pixels of soft
            // edge. At 100 %: 92 × 0.4432 × 1.045 + 1.5 = 44.1, still inside the control's own
            // half of 46.
            squares.push_back({ c.getBounds().toFloat().getCentre() + juce::Point<float>(t.getTranslationX(), t.getTranslationY()),
                                static_cast<float>(c.getWidth()) * 0.4432f * 1.045f + 1.5f });
        }
        // Tests the middle of the pixel, hence the added half. Returns the index of the control,
        // in the order of ids, or -1 for bare panel.
        auto squareAt = [&](int x, int y) -> int
        {
            for (size_t i = 0; i < squares.size(); ++i)
                if (std::abs(static_cast<float>(x) + 0.5f - squares[i].centre.x) < squares[i].half
                    && std::abs(static_cast<float>(y) + 0.5f - squares[i].centre.y) < squares[i].half)
                    return static_cast<int>(i);
            return -1;
        };

        // The reference: background colour and stretched panel with no controls, drawn with the
        // same resampling quality so that it can match the window to within a single step.
        juce::Image panelOnly(juce::Image::RGB, w, h, true);
        {
            juce::Graphics g(panelOnly);
            g.fillAll(juce::Colour(0xFF292B2C));
            g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
            g.drawImage(panel, 0, 0, w, h, 0, 0, panel.getWidth(), panel.getHeight(), false);
        }

        const auto defaults = editor->createComponentSnapshot(editor->getLocalBounds());
        save(defaults, "editor-" + juce::String(size) + "-defaults.png");

        // Input to the top of its range (frame 127), the selector to "Large 1"
        // (position 12), Dirt to the top of its range.
        setParameter(P::gainID, 30.0f);
        setParameter(P::irChoiceID, 2.0f);
        setParameter(P::saturationID, 40.0f);
        ASSERT_EQ(control(P::irChoiceID).getValue(), 12.0);
        const auto changed = editor->createComponentSnapshot(editor->getLocalBounds());
        save(changed, "editor-" + juce::String(size) + "-changed.png");

        ASSERT_EQ(defaults.getBounds(), juce::Rectangle<int>(w, h));
        std::vector<int> drawnInside(squares.size(), 0), changedInside(squares.size(), 0);
        int strayOutside = 0, changedOutside = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                const auto reference = panelOnly.getPixelAt(x, y);
                const auto a = defaults.getPixelAt(x, y);
                const auto b = changed.getPixelAt(x, y);
                const auto square = squareAt(x, y);
                if (square < 0)
                {
                    // The reference is drawn separately from the window, so one step of rounding
                    // is allowed; the two snapshots come from the same painting code and are
                    // compared exactly.
                    strayOutside += maxChannelDifference(a, reference) > 1 ? 1 : 0;
                    changedOutside += a != b ? 1 : 0;
                    continue;
                }
                // Counts pixels that differ from the bare panel, which shows that the control was
                // drawn at all, apart from whether its value changed it.
                drawnInside[static_cast<size_t>(square)] += maxChannelDifference(a, reference) > 1 ? 1 : 0;
                changedInside[static_cast<size_t>(square)] += a != b ? 1 : 0;
            }

        EXPECT_EQ(strayOutside, 0);
        EXPECT_EQ(changedOutside, 0);
        for (size_t i = 0; i < squares.size(); ++i)
            EXPECT_GT(drawnInside[i], 0) << ids[i];

        // Only the three changed controls changed. Dirt's check holds when its strip's
        // frames differ at all (flat stand-in artwork may draw every frame alike).
        EXPECT_GT(changedInside[0], 0) << "Input";
        EXPECT_GT(changedInside[8], 0) << "Reverb type";
        // Indices 1 to 6 are Output to Low-pass, which kept their values; a single changed pixel
        // would mean that one control's change leaks into another's picture.
        for (size_t i = 1; i < 7; ++i)
            EXPECT_EQ(changedInside[i], 0) << ids[i];
        if (imagesDiffer(catalogueImage("teal_00000_png"), catalogueImage("teal_00127_png")))
        {
            EXPECT_GT(changedInside[7], 0) << "Dirt";
        }

        editor.reset();
    }
}

//==============================================================================
// The user's own room: dropped on the window, loaded on the processor's loader thread, shown
// on the selector.
namespace
{
// Runs the message loop until `done` holds or ten seconds have gone by.
template <typename Condition>
bool spinUntil(Condition done)
{
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    // The condition is tested before any message runs, so one that already holds returns at once.
    // It runs on this thread between messages and may look at components freely.
    while (! done())
    {
        // Gives up with false, leaving the report to the caller, which knows what was being waited
        // for.
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        if (! juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(2);
    }
    return true;
}

// Alert windows sit directly on the desktop, not inside the editor, so they are looked up there.
// The pointers are borrowed and become invalid once an alert closes.
std::vector<juce::AlertWindow*> openAlerts()
{
    std::vector<juce::AlertWindow*> alerts;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*>(desktop.getComponent(i)))
            alerts.push_back(alert);
    return alerts;
}

juce::File notAudioFile()
{
    // The extension passes the window's check on dropped files, so the refusal has to come from
    // the loader reading the contents.
    const auto file = userroom::scratchFile("Not Audio.wav");
    file.replaceWithText("these are not the samples you are looking for");
    return file;
}

// Written beside the other snapshots, for a person to look at.
void saveSnapshot(const juce::Image& image, const juce::String& name)
{
    const auto file = juce::File(TINDERHALL_SNAPSHOT_DIR).getChildFile(name);
    ASSERT_TRUE(file.getParentDirectory().createDirectory());
    file.deleteFile();
    juce::FileOutputStream stream(file);
    ASSERT_TRUE(stream.openedOk());
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
}

const juce::String typicalRoomText = juce::String::fromUTF8("Typical Hall.wav \xe2\x80\x94 stereo, 3.70 s, 48 kHz");
} // namespace

TEST_F(EditorTest, TakesASingleRoomFileByItsExtension)
{
    open();
    // A folder whose name ends like a sound file, which shows that the name alone is not enough.
    const auto folder = userroom::scratchFile("Rooms.wav");
    ASSERT_TRUE(folder.createDirectory());
    auto path = [](const char* name)
    { return userroom::scratchFile(name).getFullPathName(); };

    struct Case
    {
        juce::StringArray files;
        bool taken;
    };
    // Case is ignored and the last extension counts, so "hall.wav.txt" is refused, as is "wav",
    // which has none. The FLAC row follows what this build can read instead of assuming either
    // answer.
    const Case cases[] = {
        { { path("hall.wav") }, true },
        { { path("HALL.WAV") }, true },
        { { path("hall.wave") }, true },
        { { path("hall.aif") }, true },
        { { path("hall.aiff") }, true },
        { { path("Hall.AIFC") }, true },
        { { path("hall.flac") }, zqv::readsFlacFiles() },
        { { path("hall.mp3") }, false },
        { { path("hall.ogg") }, false },
        { { path("hall.wav.txt") }, false },
        { { path("wav") }, false },
        { { path("a.wav"), path("b.wav") }, false }, // one room at a time
        { {}, false },
        { { folder.getFullPathName() }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.files.joinIntoString(", "));
        EXPECT_EQ(editor->isInterestedInFileDrag(c.files), c.taken);
    }
}

TEST(EditorUserRoom, TooltipDescribesTheRoom)
{
    struct Case
    {
        const char* name;
        int channels;
        int length;
        double rate;
        const char* text;
    };
    // The duration is length / rate: 177600 / 48000 = 3.70 s, while one sample at 11025 Hz rounds
    // to 0.00. The rate is shown in kHz with just the decimals it needs, and one, two and four
    // channels read mono, stereo and true stereo.
    const Case cases[] = {
        { "my hall.wav", 2, 177600, 48000.0, "my hall.wav \xe2\x80\x94 stereo, 3.70 s, 48 kHz" },
        { "plate.aif", 1, 44100, 44100.0, "plate.aif \xe2\x80\x94 mono, 1.00 s, 44.1 kHz" },
        { "church.flac", 4, 960000, 96000.0, "church.flac \xe2\x80\x94 true stereo, 10.00 s, 96 kHz" },
        { "tiny.wav", 1, 1, 11025.0, "tiny.wav \xe2\x80\x94 mono, 0.00 s, 11.025 kHz" },
    };
    for (const auto& c : cases)
    {
        zqv::UserImpulseSamples room;
        room.name = c.name;
        room.channels = c.channels;
        room.length = c.length;
        room.sampleRate = c.rate;
        EXPECT_EQ(zqv::panel::describeUserRoom(room), juce::String::fromUTF8(c.text));
    }
}

TEST_F(EditorTest, DroppingARoomFileLoadsItAndTheSelectorShowsIt)
{
    open();
    auto& selector = control(P::irChoiceID);
    auto& tooltip = dynamic_cast<juce::SettableTooltipClient&>(selector);
    // Made once, before the drop, so the text it reports later shows that an existing handler
    // follows the room and need not be made again.
    const auto handler = createHandler(selector);
    // Tests opacity, tooltip and spoken value together: all three must switch when a user room
    // comes or goes.
    auto shownAsBuiltIn = [&]
    {
        return selector.getAlpha() == 1.0f && tooltip.getTooltip().isEmpty()
            && handler->getValueInterface()->getCurrentValueAsString() == selector.getTextFromValue(selector.getValue());
    };
    auto shownAsUserRoom = [&]
    {
        return selector.getAlpha() == zqv::panel::userRoomSelectorOpacity && tooltip.getTooltip() == typicalRoomText
            && handler->getValueInterface()->getCurrentValueAsString() == "User room: " + typicalRoomText;
    };
    ASSERT_TRUE(shownAsBuiltIn());
    ASSERT_FALSE(editor->isShowingDropHighlight());

    const juce::StringArray files { userroom::typicalRoomFile().getFullPathName() };
    // The same order of calls as a real drop: entering turns the highlight on, and dropping has to
    // turn it off without a separate exit.
    editor->fileDragEnter(files, 10, 10);
    EXPECT_TRUE(editor->isShowingDropHighlight());
    editor->filesDropped(files, 10, 10);
    EXPECT_FALSE(editor->isShowingDropHighlight());

    // The file is read on another thread and the window learns of it through messages. The
    // processor may have the room a moment before the selector shows it, so both are waited for.
    ASSERT_TRUE(spinUntil([&]
                          { return processor.hasUserImpulse() && shownAsUserRoom(); }));
    EXPECT_EQ(processor.getUserImpulse()->original.name, "Typical Hall.wav");
    EXPECT_TRUE(openAlerts().empty());
    bool hasTooltipWindow = false;
    for (auto* child : editor->getChildren())
        hasTooltipWindow = hasTooltipWindow || dynamic_cast<juce::TooltipWindow*>(child) != nullptr;
    EXPECT_TRUE(hasTooltipWindow);

    // Saved while the user room is active, so loading it again below brings the room back.
    const auto project = userroom::save(processor);

    // Choosing a room on the selector leaves the user room at once.
    selector.setValue(5.0, juce::sendNotificationSync);
    // No waiting here: a choice made by hand must take effect within the call, in the processor
    // and on the selector.
    EXPECT_FALSE(processor.hasUserImpulse());
    EXPECT_TRUE(shownAsBuiltIn());

    // A room set elsewhere (a host loading the project) and left by automation: the
    // window follows both.
    userroom::load(processor, project);
    // The processor has the room as soon as the load returns, but the window notices through the
    // message loop. The change by automation below splits the same way.
    ASSERT_TRUE(processor.hasUserImpulse());
    ASSERT_TRUE(spinUntil(shownAsUserRoom));
    setParameter(P::irChoiceID, 7.0f);
    EXPECT_FALSE(processor.hasUserImpulse());
    ASSERT_TRUE(spinUntil(shownAsBuiltIn));
}

TEST_F(EditorTest, TheLastOfSeveralDropsIsTheRoomHeard)
{
    open();
    const auto second = userroom::writeFixture(zqv::testing::decayingImpulse(zqv::testing::Container::wav, 1, 44100.0, 16, false, 4410), "Second.wav");
    const auto third = userroom::writeFixture(zqv::testing::decayingImpulse(zqv::testing::Container::aiff, 2, 96000.0, 24, false, 9600), "Third.aif");
    // Reports the room the processor holds now, or an empty name while there is none.
    auto heard = [&]
    {
        const auto room = processor.getUserImpulse();
        return room != nullptr ? room->original.name : juce::String();
    };
    auto shown = [&]
    { return dynamic_cast<juce::SettableTooltipClient&>(control(P::irChoiceID)).getTooltip(); };

    // Three drops at once: the first loads, the third replaces the second waiting.
    for (const auto& file : { userroom::typicalRoomFile(), second, third })
        editor->filesDropped({ file.getFullPathName() }, 0, 0);
    // Waits for the final state and not for a sequence, because the first room may be heard for a
    // moment on the way.
    ASSERT_TRUE(spinUntil([&]
                          { return heard() == "Third.aif" && shown().startsWith("Third.aif"); }));

    // Another room while one is shown: the selector shows the new one.
    editor->filesDropped({ userroom::typicalRoomFile().getFullPathName() }, 0, 0);
    EXPECT_TRUE(spinUntil([&]
                          { return shown() == typicalRoomText; }));
}

// Alerts need a screen: ctest runs this case again on a virtual display
// (PluginEditorOnDisplay, tests/editor/on_display.sh).
TEST_F(EditorTest, ARefusedFileShowsAnAlertAndTheRoomStays)
{
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        GTEST_SKIP() << "no display";
    ASSERT_TRUE(processor.loadUserImpulse(userroom::typicalRoomFile()).wasOk());
    // Kept to compare identity later: the refusal must leave the very same room in place, not an
    // equal one loaded again.
    const auto before = processor.getUserImpulse();
    const auto block = userroom::save(processor);
    open();
    ASSERT_EQ(control(P::irChoiceID).getAlpha(), zqv::panel::userRoomSelectorOpacity);
    ASSERT_TRUE(openAlerts().empty());

    editor->filesDropped({ notAudioFile().getFullPathName() }, 0, 0);
    ASSERT_TRUE(spinUntil([]
                          { return ! openAlerts().empty(); }));
    // One refused file must give one alert, not a stack of them.
    ASSERT_EQ(openAlerts().size(), 1u);
    auto* alert = openAlerts().front();
    // The alert reads its title, then the loader's message: the file and the reason.
    const auto text = alert->getDescription();
    EXPECT_TRUE(text.startsWith("Room not loaded. \"Not Audio.wav\" cannot be used: ")) << text;
    EXPECT_TRUE(text.endsWithChar('.')) << text;
    EXPECT_EQ(alert->getName(), "Room not loaded");
    EXPECT_EQ(alert->getNumButtons(), 1);
    EXPECT_EQ(&alert->getLookAndFeel(), &editor->getLookAndFeel()); // the panel's colours
    EXPECT_TRUE(alert->isCurrentlyModal());
    saveSnapshot(alert->createComponentSnapshot(alert->getLocalBounds()), "editor-refusal-alert.png");

    // Nothing changed: the same room, the same saved block, the selector still dimmed.
    EXPECT_EQ(processor.getUserImpulse(), before);
    EXPECT_EQ(userroom::save(processor), block);
    EXPECT_EQ(control(P::irChoiceID).getAlpha(), zqv::panel::userRoomSelectorOpacity);

    alert->exitModalState(0); // the OK button
    // Leaving the modal state closes the alert through a later message, so its disappearance has
    // to be waited for.
    EXPECT_TRUE(spinUntil([]
                          { return openAlerts().empty(); }));

    // An alert still open when the window closes goes with it.
    editor->filesDropped({ notAudioFile().getFullPathName() }, 0, 0);
    ASSERT_TRUE(spinUntil([]
                          { return ! openAlerts().empty(); }));
    editor.reset();
    // Checked without pumping messages: the alert must be gone as soon as the editor is, since it
    // uses the editor's look and feel.
    EXPECT_TRUE(openAlerts().empty());
    EXPECT_EQ(processor.getUserImpulse(), before);
}

// The window may close while the processor's loader reads a file: the load goes on,
// its result finds no window, and a window opened meanwhile follows the room once
// it arrives.
TEST_F(EditorTest, ClosingTheWindowWhileAFileLoads)
{
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        // Removes the room from the round before; otherwise the wait below would succeed at once
        // without any load.
        processor.clearUserImpulse();
        open();
        editor->filesDropped({ userroom::typicalRoomFile().getFullPathName() }, 0, 0);
        // Round 0 closes at once and rounds 1 and 2 wait one and two milliseconds, so the window
        // goes away at different stages of the load.
        if (round > 0)
            juce::Thread::sleep(round); // let the loader get going
        editor.reset();
        open();
        ASSERT_TRUE(spinUntil([&]
                              { return processor.hasUserImpulse() && control(P::irChoiceID).getAlpha() < 1.0f; }))
            << "the room loaded after the window closed, and the next window shows it";
        EXPECT_TRUE(openAlerts().empty());
        editor.reset();
    }
}

TEST_F(EditorTest, DropHighlightShowsOnlyWhileAFileIsOver)
{
    open();
    // The picture before the drag serves twice: as the base for measuring the highlight, and to
    // show at the end that no trace of it stays.
    const auto plain = editor->createComponentSnapshot(editor->getLocalBounds());
    const juce::StringArray files { userroom::typicalRoomFile().getFullPathName() };

    editor->fileDragEnter(files, 100, 100);
    editor->fileDragMove(files, 200, 100);
    const auto highlighted = editor->createComponentSnapshot(editor->getLocalBounds());
    saveSnapshot(highlighted, "editor-2-file-drop.png");
    // An outline along the edges and a faint wash inside: every edge changes, and the
    // middle only slightly.
    for (auto [x, y] : { std::pair { 1, 163 }, { 898, 163 }, { 450, 1 }, { 450, 324 } })
        EXPECT_GT(maxChannelDifference(highlighted.getPixelAt(x, y), plain.getPixelAt(x, y)), 40) << x << "," << y;
    const auto middle = maxChannelDifference(highlighted.getPixelAt(450, 163), plain.getPixelAt(450, 163));
    EXPECT_GT(middle, 0);
    EXPECT_LT(middle, 12);

    editor->fileDragExit(files);
    // Leaving with the file has to restore the window exactly, without tolerance.
    EXPECT_FALSE(imagesDiffer(editor->createComponentSnapshot(editor->getLocalBounds()), plain));
}

// The dimmed selector: drawn at the selector opacity over the panel, nothing else
// changed.
TEST_F(EditorTest, SnapshotShowsTheSelectorDimmedWhileAUserRoomIsHeard)
{
    open();
    const auto builtIn = editor->createComponentSnapshot(editor->getLocalBounds());
    editor.reset();
    // Loaded directly into the processor with no window open, so the new window has to show the
    // room from its first paint.
    ASSERT_TRUE(processor.loadUserImpulse(userroom::typicalRoomFile()).wasOk());
    open();
    const auto dimmed = editor->createComponentSnapshot(editor->getLocalBounds());
    saveSnapshot(dimmed, "editor-2-user-room.png");

    const auto panel = catalogueImage("panel_png");
    juce::Image panelOnly(juce::Image::RGB, builtIn.getWidth(), builtIn.getHeight(), true);
    {
        juce::Graphics g(panelOnly);
        g.fillAll(juce::Colour(0xFF292B2C));
        g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
        g.drawImage(panel, 0, 0, panelOnly.getWidth(), panelOnly.getHeight(), 0, 0, panel.getWidth(), panel.getHeight(), false);
    }

    // Two pixels wider than the control, so that soft edges from its fractional position still
    // count as the selector's own.
    const auto selectorArea = control(P::irChoiceID).getBoundsInParent().expanded(2);
    int changedOutside = 0;
    double builtInContrast = 0.0, dimmedContrast = 0.0;
    for (int y = 0; y < builtIn.getHeight(); ++y)
        for (int x = 0; x < builtIn.getWidth(); ++x)
        {
            const auto a = builtIn.getPixelAt(x, y);
            const auto b = dimmed.getPixelAt(x, y);
            if (! selectorArea.contains(x, y))
            {
                changedOutside += a != b ? 1 : 0;
                continue;
            }
            const auto p = panelOnly.getPixelAt(x, y);
            // Adds up how far each picture departs from the bare panel. Blending at opacity o
            // moves a pixel to p + o (a - p), which scales that distance by o: with p = 40, a =
            // 140 and o = 0.5 the pixel becomes 90, and the distance falls from 100 to 50.
            builtInContrast += std::abs(a.getRed() - p.getRed()) + std::abs(a.getGreen() - p.getGreen()) + std::abs(a.getBlue() - p.getBlue());
            dimmedContrast += std::abs(b.getRed() - p.getRed()) + std::abs(b.getGreen() - p.getGreen()) + std::abs(b.getBlue() - p.getBlue());
        }
    EXPECT_EQ(changedOutside, 0);
    // Guards the division below, and would fail if the selector were not drawn at all.
    ASSERT_GT(builtInContrast, 0.0);
    // The ratio of the two sums is therefore the opacity itself; the tolerance covers the rounding
    // of each pixel to whole steps.
    EXPECT_NEAR(dimmedContrast / builtInContrast, zqv::panel::userRoomSelectorOpacity, 0.05);
}
