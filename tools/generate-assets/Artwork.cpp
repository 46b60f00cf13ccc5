/*
 * Draws knob frames, a panel and composed window views with JUCE vector graphics, and encodes
 * images as RGBA PNG through libpng. renderArtwork drives the drawing: it renders the turning
 * frames first, then the panel, then lays the frames over the panel, so the later pictures reuse
 * the earlier ones. Placement comes from the editor's layout tables, and the window views go
 * through the editor's own drawFrame. Selector frames are drawn turned back by a trim that the
 * compositing step adds again, so those two places have to stay in step. The pictures come back in
 * memory with their paths, while writeRgbaPng encodes a single image into a stream.
 */
#include "Artwork.h"

#include "Random.h"

#include "editor/ArtworkLookAndFeel.h"
#include "editor/PanelControls.h"
#include "editor/PanelLayout.h"
#include "plugin/Parameters.h"
#include <png.h>

#include <array>
#include <cmath>
#include <csetjmp>
#include <stdexcept>

namespace assetgen
{
namespace
{
// ---------------------------------------------------------------------------
// Geometry shared with the editor (editor/PanelLayout.h). The window draws the panel
// stretched over itself and each control as a square of side controlSideFraction x
// window width centred on its point; inside that square a 256 x 256 frame is drawn
// at 0.886264 of the side.

namespace layout = zqv::panel;
using layout::Strip;

// The literal coordinates and radii in the panel code are in these pixels, with the origin at the
// top left of the crop rectangle.
constexpr int panelWidth = layout::crop.width;
constexpr int panelHeight = layout::crop.height;

// A control's centre on the panel picture.
juce::Point<float> onPanel(const layout::Control& c)
{
    // Layout centres use the same coordinates as the crop rectangle, so subtracting its corner
    // moves the origin to the panel's own top left.
    return juce::Point<float> { c.centre.x, c.centre.y } - juce::Point<float> { (float) layout::crop.x, (float) layout::crop.y };
}

// The product pictures show every knob at its parameter's default.
float defaultProportion(const layout::Control& c)
{
    // The control's parameter field is used directly as an index into the table.
    const auto& parameter = zqv::parameters::table[c.parameter];
    // The skew has to be set before the conversion. With it, the parameter's centre value maps to
    // 0.5, so a default equal to that centre is drawn at 210 + 300 * 0.5 = 360 degrees, straight
    // up.
    juce::NormalisableRange<float> range(parameter.minimum, parameter.maximum);
    if (parameter.skew == zqv::parameters::Skew::toCentre)
        range.setSkewForCentre(parameter.centre);
    return range.convertTo0to1(parameter.defaultValue);
}

// Returns the first selector entry as a reference into the layout table, not a copy. A reference
// has no empty value to report a missing entry with, hence the exception.
const layout::Control& selectorControl()
{
    for (const auto& c : layout::controls)
        if (c.strip == Strip::selector)
            return c;
    throw std::logic_error("the panel has no selector");
}

// The reverb type printed at selector position k, from the plug-in's own tables.
const char* printedName(int position) { return zqv::controls::irNames[zqv::controls::printedIRs[position]]; }

constexpr int frameSize = 256;
constexpr float knobArtRadius = 103.0f; // 206 px across

// Frame pixels per panel pixel: the drawn frame is controlSideFraction x 0.886264 of
// the window width, the panel 1 / panelWidth of it per pixel.
float panelPixelsPerFramePixel(float artFraction)
{
    // 0.8046875 is 206 / 256, the knob art's width over the frame's, so the literal is tied to
    // knobArtRadius and frameSize. An artFraction of that same value leaves a factor of 0.88, and
    // a larger one gives a smaller result.
    return panelWidth * layout::controlSideFraction * (0.8046875f / artFraction * 0.88f) / frameSize;
}

// Selector position k points at the centre of its 22.5 degree sector.
double selectorAngle(int position) { return 210.0 + (position + 0.5) * 22.5; }

// ---------------------------------------------------------------------------
// Drawing helpers

juce::Point<float> onDial(juce::Point<float> centre, float radius, double degrees)
{
    // Zero degrees is straight up and angles grow clockwise, because y grows downwards: 90 gives a
    // point to the right, 210 one at the lower left. Angles beyond 360 need no wrapping.
    const double a = juce::degreesToRadians(degrees);
    return { centre.x + radius * (float) std::sin(a), centre.y - radius * (float) std::cos(a) };
}

// Holds the two typefaces for the panel's text. Both are loaded on construction and a failed load
// throws, so a Fonts object that exists has no null typeface.
struct Fonts
{
    juce::Typeface::Ptr bold;          // product name
    juce::Typeface::Ptr condensedBold; // labels

    // Builds the typeface from the bytes of a given file instead of looking up an installed font
    // by name, so the outlines come from exactly that file. An empty file is reported like a
    // missing one.
    static juce::Typeface::Ptr load(const char* path, const char* package)
    {
        juce::MemoryBlock data;
        if (! juce::File(path).loadFileAsData(data) || data.getSize() == 0)
            throw std::runtime_error(std::string("missing font ") + path + " (Debian package " + package + ")");
        auto typeface = juce::Typeface::createSystemTypefaceFor(data.getData(), data.getSize());
        // Bytes that can't be used as a font give a null typeface, which is turned into an
        // exception here so that callers need no check.
        if (typeface == nullptr)
            throw std::runtime_error(std::string("cannot load font ") + path);
        return typeface;
    }

    Fonts()
        : bold(load("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "fonts-dejavu-core")),
          condensedBold(load("/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf", "fonts-dejavu-extra"))
    {
    }
};

// The tracking is a share of the font height added between characters: at height 23 and tracking
// 0.08 that is 1.84 px.
juce::Font fontOf(const juce::Typeface::Ptr& typeface, float height, float tracking)
{
    juce::Font font(typeface);
    font.setHeight(height);
    font.setExtraKerningFactor(tracking);
    return font;
}

// The text starts at x = 0 with its baseline on y = 0, so callers have to move the path into
// place. They measure its bounds, which enclose the drawn shapes, not the font's ascent and
// descent.
juce::Path textOutline(const juce::Font& font, const juce::String& text)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(font, text, 0.0f, 0.0f);
    juce::Path path;
    glyphs.createPath(path);
    return path;
}

// Text centred on a point, as print on the panel with a faint shadow under it.
void printText(juce::Graphics& g, const juce::Font& font, const juce::String& text, juce::Point<float> centre,
               juce::Colour colour)
{
    auto path = textOutline(font, text);
    const auto bounds = path.getBounds();
    // Centring uses the outline's own bounds, so the visible letters end up in the middle whatever
    // the font's line height is.
    path.applyTransform(juce::AffineTransform::translation(centre.x - bounds.getCentreX(), centre.y - bounds.getCentreY()));
    g.setColour(juce::Colour(0x90000000));
    // The shadow is the same outline 1.2 px lower and has to be painted first, so that the text
    // covers all but its lower edge.
    g.fillPath(path, juce::AffineTransform::translation(0.0f, 1.2f));
    g.setColour(colour);
    g.fillPath(path);
}

juce::Path circle(juce::Point<float> centre, float radius)
{
    juce::Path p;
    p.addEllipse(centre.x - radius, centre.y - radius, 2.0f * radius, 2.0f * radius);
    return p;
}

// The gradient runs over the path's own bounds, so a shape of any height gets the full range from
// top to bottom. It stays upright for a path that was already rotated, which keeps the light
// coming from above.
void fillVertical(juce::Graphics& g, const juce::Path& path, juce::Colour top, juce::Colour bottom)
{
    const auto b = path.getBounds();
    g.setGradientFill(juce::ColourGradient(top, 0.0f, b.getY(), bottom, 0.0f, b.getBottom(), false));
    g.fillPath(path);
}

// ---------------------------------------------------------------------------
// Knobs

struct Colourway
{
    // The constants below fill these by position. All five have the same type, so reordering them
    // would swap colours without a compile error.
    juce::Colour skirtTop, skirtBottom, capTop, capBottom, pointer;
};

// Serves the plain knobs and the selector; the teal set is used for the teal strip only.
const Colourway graphite { juce::Colour(0xFF3D4043), juce::Colour(0xFF101112), juce::Colour(0xFF4B4F53),
                           juce::Colour(0xFF1F2123), juce::Colour(0xFFEEE9DC) };
const Colourway teal { juce::Colour(0xFF2C5654), juce::Colour(0xFF0B1A19), juce::Colour(0xFF2F8A84),
                       juce::Colour(0xFF15423F), juce::Colour(0xFFF2F0E8) };

// One knob frame: fixed light from above, everything that turns drawn at `angle`.
juce::Image renderKnob(double angle, const Colourway& colours, bool selectorBar, juce::Point<float> centre)
{
    // Starts fully transparent, so what lies outside the knob and its shadow lets the panel show
    // through.
    juce::Image image(juce::Image::ARGB, frameSize, frameSize, true);
    juce::Graphics g(image);
    const float r = knobArtRadius;

    const auto body = circle(centre, r);
    // Painted before the body, which hides its inner part. It reaches about 101 + 6 + 14 = 121 px
    // below the centre, so with the centre near the middle it fits the 128 px half frame.
    juce::DropShadow(juce::Colour(0xA0000000), 14, { 0, 6 }).drawForPath(g, circle(centre, r - 2.0f));

    // Skirt with a chamfered rim.
    fillVertical(g, body, colours.skirtTop, colours.skirtBottom);
    // The light on the rim fades to nothing a little below the centre, at 0.2 of the radius, so
    // the lower rim gets no highlight.
    g.setGradientFill(juce::ColourGradient(juce::Colour(0x70FFFFFF), 0.0f, centre.y - r, juce::Colour(0x00FFFFFF), 0.0f,
                                           centre.y + 0.2f * r, false));
    g.strokePath(circle(centre, r - 1.0f), juce::PathStrokeType(2.0f));

    // Grip flutes turn with the knob.
    for (int i = 0; i < 36; ++i)
    {
        // The 36 flutes are 10 degrees apart, and the extra 5 puts the pointer midway between two
        // of them instead of on top of one.
        const double a = angle + i * 10.0 + 5.0;
        juce::Path flute;
        flute.startNewSubPath(onDial(centre, 86.0f, a));
        flute.lineTo(onDial(centre, r - 3.0f, a));
        g.setColour(juce::Colour(0x50000000));
        g.strokePath(flute, juce::PathStrokeType(3.2f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        juce::Path edge;
        // A faint light line beside each groove. 1.6 degrees at radius 86 and 1.3 at radius 100
        // are 2.4 and 2.3 px, so the smaller outer angle keeps the two lines nearly parallel.
        edge.startNewSubPath(onDial(centre, 86.0f, a + 1.6));
        edge.lineTo(onDial(centre, r - 3.0f, a + 1.3));
        g.setColour(juce::Colour(0x16FFFFFF));
        g.strokePath(edge, juce::PathStrokeType(1.4f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }

    // Cap: a shallow dome with a bevelled edge and a soft highlight up and to the left.
    const float capRadius = 78.0f;
    // This dark disc, a little larger and lower than the cap, shows as a shadow on the skirt, so
    // it has to come before the cap.
    g.setColour(juce::Colour(0x90000000));
    g.fillPath(circle(centre.translated(0.0f, 2.5f), capRadius + 1.5f));
    const auto cap = circle(centre, capRadius);
    fillVertical(g, cap, colours.capTop, colours.capBottom);
    // A radial gradient that fades out 70 px from its centre. Its position doesn't depend on the
    // angle, so the highlight stays put from frame to frame while the flutes and pointer turn.
    g.setGradientFill(juce::ColourGradient(juce::Colour(0x2EFFFFFF), centre.x - 22.0f, centre.y - 40.0f,
                                           juce::Colour(0x00FFFFFF), centre.x - 22.0f, centre.y + 30.0f, true));
    g.fillPath(cap);
    // Stroked round the cap's edge, light at the top and dark at the bottom, this reads as a
    // bevel.
    g.setGradientFill(juce::ColourGradient(juce::Colour(0x80FFFFFF), 0.0f, centre.y - capRadius, juce::Colour(0x30000000),
                                           0.0f, centre.y + capRadius, false));
    g.strokePath(circle(centre, capRadius - 1.0f), juce::PathStrokeType(2.0f));

    if (selectorBar)
    {
        // A raised pointer across the cap, tapering to the end that points.
        juce::Path bar;
        // The bar is built pointing up around the origin, which is the point it later turns about.
        bar.startNewSubPath(-5.0f, -90.0f);
        bar.quadraticTo(0.0f, -96.0f, 5.0f, -90.0f);
        bar.lineTo(22.0f, 36.0f);
        // Arc angles also run clockwise from the top, so this goes from the right side (22, 36)
        // under the tail to (-22, 36). It begins where the last line ended, and the false keeps it
        // part of the same outline.
        bar.addCentredArc(0.0f, 36.0f, 22.0f, 22.0f, 0.0f, juce::MathConstants<float>::halfPi,
                          juce::MathConstants<float>::halfPi * 3.0f, false);
        bar.closeSubPath();
        // Rotation comes before the move to the centre; the other way round the bar would swing
        // about the frame's corner.
        bar.applyTransform(juce::AffineTransform::rotation((float) juce::degreesToRadians(angle))
                               .translated(centre.x, centre.y));
        // The shadow and gradient are applied to the bar after it is turned, so they keep pointing
        // down the frame at any angle.
        juce::DropShadow(juce::Colour(0x90000000), 8, { 0, 4 }).drawForPath(g, bar);
        fillVertical(g, bar, colours.capTop.brighter(0.35f), colours.capBottom);
        g.setColour(juce::Colour(0x60000000));
        g.strokePath(bar, juce::PathStrokeType(1.2f));
    }

    // Pointer line.
    juce::Path pointer;
    // On a plain knob the line runs from 24 to 97 px, past the 78 px cap and onto the skirt. On
    // the selector it stops at 84 px so that its rounded end stays inside the bar, whose tip
    // begins at 90.
    pointer.startNewSubPath(onDial(centre, selectorBar ? 30.0f : 24.0f, angle));
    pointer.lineTo(onDial(centre, selectorBar ? 84.0f : r - 6.0f, angle));
    const juce::PathStrokeType stroke(7.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    g.setColour(juce::Colour(0x70000000));
    // The 9 px dark line under the 7 px light one leaves a 1 px outline on each side.
    g.strokePath(pointer, juce::PathStrokeType(9.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.setColour(colours.pointer);
    g.strokePath(pointer, stroke);
    return image;
}

// Where the art's centre must sit in the frame so the editor's shift puts it on the
// control's centre.
juce::Point<float> artCentre(const layout::StripPlacement& placement)
{
    // The offsets are shares of the frame: 0 gives the middle, 128, and 0.01 would move the centre
    // by 2.56 px. renderKnob draws everything relative to this point.
    return { frameSize * (0.5f + placement.offset.x), frameSize * (0.5f + placement.offset.y) };
}

// ---------------------------------------------------------------------------
// Panel

const juce::Colour panelTop(0xFF2E3032);
const juce::Colour panelBottom(0xFF242627);
const juce::Colour printColour(0xFFDADCDD);
const juce::Colour scaleColour(0xFFA9ADB0);
const juce::Colour minorScaleColour(0xFF7E8286);
const juce::Colour accentTeal(0xFF45B3AB);

// Fine grain so the large gradients do not band; fixed seed.
void addGrain(juce::Image& image)
{
    // One number is drawn per pixel, row by row, so changing the loop order or drawing an extra
    // number would change the whole pattern.
    Random rng(0x9A7E1A11ull);
    juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readWrite);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const int delta = (int) (rng.next() % 5) - 2; // -2 .. +2
            const auto c = pixels.getPixelColour(x, y);
            // All three channels get the same step, so the grain changes brightness and hardly
            // touches the hue. The limit keeps a value of 1 with a step of -2 at 0 instead of
            // wrapping round to 255.
            auto shift = [delta](juce::uint8 v)
            { return (juce::uint8) juce::jlimit(0, 255, (int) v + delta); };
            pixels.setPixelColour(x, y, juce::Colour(shift(c.getRed()), shift(c.getGreen()), shift(c.getBlue()), c.getAlpha()));
        }
}

// A recess the knob sits in: dark floor, shadowed upper wall, lit lower lip.
void drawWell(juce::Graphics& g, juce::Point<float> centre, float radius)
{
    // The lit disc reaches 1 + 1.5 = 2.5 px beyond the radius at the bottom but only 0.5 px at the
    // top. The dark disc drawn next covers 0.5 px, which leaves a 2 px lip below and none above.
    g.setColour(juce::Colour(0x40FFFFFF));
    g.fillPath(circle(centre.translated(0.0f, 1.0f), radius + 1.5f));
    g.setColour(juce::Colour(0xFF111213));
    g.fillPath(circle(centre, radius + 0.5f));
    // Being 2 px smaller than the radius, the floor leaves a dark ring 2.5 px wide as the wall.
    const auto floor = circle(centre, radius - 2.0f);
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xFF0E0F10), 0.0f, centre.y - radius, juce::Colour(0xFF232526), 0.0f,
                                           centre.y + radius, false));
    g.fillPath(floor);
}

// The 21 ticks run from 210 to 510 degrees, the same 300 degree sweep as knobFrameAngle, so the
// pointer's end positions meet the first and last tick. Even ticks are the long ones, which makes
// both ends and the middle, i = 10 at 360 degrees, major.
void drawKnobScale(juce::Graphics& g, juce::Point<float> centre)
{
    for (int i = 0; i <= 20; ++i)
    {
        const double a = 210.0 + 15.0 * i;
        const bool major = i % 2 == 0;
        juce::Path tick;
        tick.startNewSubPath(onDial(centre, 70.0f, a));
        tick.lineTo(onDial(centre, major ? 81.0f : 76.0f, a));
        g.setColour(major ? scaleColour : minorScaleColour);
        g.strokePath(tick, juce::PathStrokeType(major ? 2.6f : 1.8f, juce::PathStrokeType::curved, juce::PathStrokeType::butt));
    }
}

// A slotted screw head in a corner.
void drawScrew(juce::Graphics& g, juce::Point<float> centre, double slotAngle)
{
    juce::DropShadow(juce::Colour(0x90000000), 4, { 0, 1 }).drawForPath(g, circle(centre, 8.5f));
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xFF8A8E92), centre.x - 3.0f, centre.y - 4.0f,
                                           juce::Colour(0xFF3A3C3F), centre.x + 6.0f, centre.y + 8.0f, true));
    g.fillPath(circle(centre, 8.5f));
    // Two cuts through the centre at right angles, forming a cross.
    for (double a : { slotAngle, slotAngle + 90.0 })
    {
        juce::Path slot;
        slot.startNewSubPath(onDial(centre, 6.0f, a));
        slot.lineTo(onDial(centre, 6.0f, a + 180.0));
        g.setColour(juce::Colour(0xFF1A1B1C));
        g.strokePath(slot, juce::PathStrokeType(2.0f));
    }
}

// The names around the selector run along the radius, each reading left to right.
void printRadial(juce::Graphics& g, const juce::Font& font, const juce::String& text, juce::Point<float> centre,
                 float innerRadius, double angle, juce::Colour colour)
{
    auto path = textOutline(font, text);
    const auto b = path.getBounds();
    // The angle is first brought into 0 to 360, since selector angles go past a full turn:
    // position 7 is at 378.75, which becomes 18.75 and counts as the right half, while position 0
    // at 221.25 is on the left.
    const bool rightHalf = angle - 360.0 * std::floor(angle / 360.0) <= 180.0;
    // The end of the word nearest the dial is the one pinned to the inner radius: its start on the
    // right, its last letter on the left. Either way the name extends outwards. The rotation is 0
    // at 90 degrees on the right and at 270 on the left, so those names are level.
    const float anchorX = rightHalf ? b.getX() : b.getRight();
    const double rotation = rightHalf ? angle - 90.0 : angle - 270.0;
    const auto anchor = onDial(centre, innerRadius, angle);
    // The order matters: the pinned end goes to the origin, the word turns about it, and only then
    // does it move to its place on the dial.
    path.applyTransform(juce::AffineTransform::translation(-anchorX, -b.getCentreY())
                            .rotated((float) juce::degreesToRadians(rotation))
                            .translated(anchor.x, anchor.y));
    // The shadow is shifted after the turn, so it falls straight down for each name however the
    // text is tilted.
    g.setColour(juce::Colour(0x90000000));
    g.fillPath(path, juce::AffineTransform::translation(0.0f, 1.2f));
    g.setColour(colour);
    g.fillPath(path);
}

// Paints from back to front: ground, edges and divider, then the scale, well and title of each
// knob, then the selector's ring. No knobs are drawn here, as they are laid over the panel later.
juce::Image renderPanel(const Fonts& fonts, bool withGrain)
{
    juce::Image image(juce::Image::ARGB, panelWidth, panelHeight, true);
    {
        juce::Graphics g(image);
        const juce::Rectangle<float> whole(0.0f, 0.0f, (float) panelWidth, (float) panelHeight);
        g.setGradientFill(juce::ColourGradient(panelTop, 0.0f, 0.0f, panelBottom, 0.0f, (float) panelHeight, false));
        g.fillRect(whole);

        // Bevelled edge.
        g.setColour(juce::Colour(0x26FFFFFF));
        g.fillRect(0.0f, 0.0f, (float) panelWidth, 1.5f);
        g.fillRect(0.0f, 0.0f, 1.5f, (float) panelHeight);
        g.setColour(juce::Colour(0x66000000));
        g.fillRect(0.0f, panelHeight - 1.5f, (float) panelWidth, 1.5f);
        g.fillRect(panelWidth - 1.5f, 0.0f, 1.5f, (float) panelHeight);

        const auto selector = onPanel(selectorControl());

        // Engraved divider between the knobs and the selector section.
        const float dividerX = 1086.0f;
        // A dark line with a fainter light one directly to its right reads as a groove. Both stop
        // 34 px short of the panel's top and bottom.
        g.setColour(juce::Colour(0xFF17181A));
        g.fillRect(dividerX, 34.0f, 1.5f, panelHeight - 68.0f);
        g.setColour(juce::Colour(0x1CFFFFFF));
        g.fillRect(dividerX + 1.5f, 34.0f, 1.0f, panelHeight - 68.0f);

        // The knob art is about 56 panel pixels in radius; the well leaves a rim round it.
        const float wellRadius = knobArtRadius * panelPixelsPerFramePixel(layout::knobPlacement.artFraction) + 7.5f;
        const auto labelFont = fontOf(fonts.condensedBold, 23.0f, 0.08f);
        for (const auto& control : layout::controls)
        {
            if (control.strip == Strip::selector)
                continue;
            const auto centre = onPanel(control);
            // The ticks start at radius 70, outside the well of roughly 56 + 7.5 px, so the well
            // doesn't cover them. The title goes 96 px below the centre, under the part of the
            // scale that has no ticks.
            drawKnobScale(g, centre);
            drawWell(g, centre, wellRadius);
            printText(g, labelFont, juce::String(control.title).toUpperCase(), centre.translated(0.0f, 96.0f),
                      control.strip == Strip::teal ? accentTeal : printColour);
        }

        // Selector: one tick per position, the name of each reverb type beyond it.
        for (int k = 0; k < 16; ++k)
        {
            juce::Path tick;
            // Sixteen sectors of 22.5 degrees fill the whole circle, so unlike the knob scale this
            // ring has no gap. The names start at radius 89, 8 px beyond the ticks.
            tick.startNewSubPath(onDial(selector, 70.0f, selectorAngle(k)));
            tick.lineTo(onDial(selector, 81.0f, selectorAngle(k)));
            g.setColour(scaleColour);
            g.strokePath(tick, juce::PathStrokeType(2.6f));
        }
        // The selector's well has the size worked out from the knob strip's art fraction, not from
        // its own placement.
        drawWell(g, selector, wellRadius);
        const auto nameFont = fontOf(fonts.condensedBold, 21.0f, 0.03f);
        for (int k = 0; k < 16; ++k)
            printRadial(g, nameFont, printedName(k), selector, 89.0f, selectorAngle(k), printColour);

        // Product and maker.
        printText(g, fontOf(fonts.bold, 34.0f, 0.16f), "ZQV TINDERHALL", { selector.x, 52.0f }, printColour);
        printText(g, fontOf(fonts.condensedBold, 19.0f, 0.32f), "QUARRELWOOD", { selector.x, 512.0f },
                  printColour.withAlpha(0.55f));

        drawScrew(g, { 22.0f, 22.0f }, 20.0);
        drawScrew(g, { panelWidth - 22.0f, 22.0f }, 65.0);
        drawScrew(g, { 22.0f, panelHeight - 22.0f }, 110.0);
        drawScrew(g, { panelWidth - 22.0f, panelHeight - 22.0f }, 35.0);
    }
    // The Graphics object has gone out of scope by now, so the drawing is finished before the
    // pixels are read and changed directly.
    if (withGrain)
        addGrain(image);
    return image;
}

// ---------------------------------------------------------------------------
// The window, composited the way the editor draws it.

struct Strips
{
    // The knob strips are indexed by frame, 0 to 127, and the selector by position, 0 to 15, not
    // by the number in its file name. renderWindow indexes them without a check, so they have to
    // be filled first.
    std::vector<juce::Image> knob, teal, selector; // selector by slot
};

// Draws the panel scaled to the given width, then one frame per control: the default setting for
// the knobs and position 0 for the selector.
juce::Image renderWindow(const juce::Image& panel, const Strips& strips, int width)
{
    // The cast makes the whole calculation floating point, so the height is rounded once at the
    // end instead of being cut by integer division.
    const int height = juce::roundToIntAccurate((double) panelHeight * width / panelWidth);
    juce::Image window(juce::Image::ARGB, width, height, true);
    juce::Graphics g(window);
    g.fillAll(juce::Colour(0xFF292B2C));
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
    g.drawImage(panel, 0, 0, width, height, 0, 0, panel.getWidth(), panel.getHeight(), false);

    const float scale = (float) width / (float) panelWidth;
    const float side = (float) width * layout::controlSideFraction;
    // In the default rounding mode a half goes to the even neighbour, so 2.5 becomes 2 and 3.5
    // becomes 4.
    auto nearest = [](float v)
    { return (int) std::nearbyint((double) v); };
    for (const auto& control : layout::controls)
    {
        const juce::Point<float> c = onPanel(control) * scale;
        const int x = nearest(c.x - side * 0.5f), y = nearest(c.y - side * 0.5f), w = nearest(side);
        // Recovers what rounding the square to whole pixels lost. For a centre at 100.3 and a side
        // of 50.4, x is 75 and w is 50, so the square's middle is 100 and the shift 0.3; moving by
        // 75.3 puts the middle back on 100.3.
        const juce::Point<float> shift { c.x - ((float) x + (float) w * 0.5f), c.y - ((float) y + (float) w * 0.5f) };

        // Restores the context at the end of each pass; without it the transforms of one control
        // would carry over to the next.
        juce::Graphics::ScopedSaveState state(g);
        g.addTransform(juce::AffineTransform::translation((float) x + shift.x, (float) y + shift.y));
        const juce::Rectangle<float> bounds(0.0f, 0.0f, (float) w, (float) w);
        const auto& placement = layout::placementOf(control.strip);
        if (control.strip == Strip::selector)
        {
            const int position = 0;
            // Adds the trim that renderArtwork subtracted when it drew the frame, so the pointer
            // lands on its sector's centre. The factor turns degrees into radians, and the pivot
            // is in the control's own square because the translation is already in place.
            g.addTransform(juce::AffineTransform::rotation(layout::selectorAngleTrims[(size_t) position] * 0.017453292f,
                                                           bounds.getCentreX(), bounds.getCentreY()));
            ArtworkLookAndFeel::drawFrame(g, strips.selector[(size_t) position], bounds, placement);
        }
        else
        {
            // The index goes straight into the strip, so it has to lie within 0 to 127.
            const auto frame = (size_t) layout::knobFrameIndex(defaultProportion(control));
            const auto& strip = control.strip == Strip::teal ? strips.teal : strips.knob;
            ArtworkLookAndFeel::drawFrame(g, strip[frame], bounds, placement);
        }
    }
    return window;
}

// The product pictures: the window at 1200 px on a plain backdrop.
juce::Image renderProductPicture(const juce::Image& window, bool withShadow)
{
    juce::Image picture(juce::Image::ARGB, 1200, 500, true);
    juce::Graphics g(picture);
    // Centres the window vertically. Horizontally it is drawn from x = 0, so a window 1200 px wide
    // fills the picture from side to side.
    const int top = (500 - window.getHeight()) / 2;
    if (withShadow)
    {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xFF3A3D40), 600.0f, 180.0f, juce::Colour(0xFF121314), 600.0f,
                                               900.0f, true));
        g.fillAll();
        juce::Path outline;
        // The shadow is cast from the window's rectangle and painted before it. At full width it
        // can only show above and below.
        outline.addRectangle(0.0f, (float) top, (float) window.getWidth(), (float) window.getHeight());
        juce::DropShadow(juce::Colour(0xC0000000), 24, { 0, 8 }).drawForPath(g, outline);
    }
    else
    {
        g.fillAll(juce::Colour(0xFF1C1D1E));
    }
    g.drawImageAt(window, 0, top);
    return picture;
}

// The folder name doubles as the file prefix and the number is padded to five digits: "knob" and 7
// give Resources/artwork/knob/knob_00007.png.
juce::String framePath(const char* folder, int number)
{
    return juce::String("Resources/artwork/") + folder + "/" + folder + "_" + juce::String(number).paddedLeft('0', 5)
        + ".png";
}
} // namespace

// Frames 0, 64 and 127 fall exactly on 210, 360 and 510 degrees. An even count of 128 has no
// middle frame, so the halves use different steps: 64 of about 2.34 degrees up to the top and 63
// of about 2.38 after it. Both formulas give 0.5 at frame 64.
double knobFrameAngle(int frame) noexcept
{
    const double p = frame <= 64 ? frame / 128.0 : 0.5 + (frame - 64) / 126.0;
    return 210.0 + 300.0 * p;
}

std::vector<Picture> renderArtwork()
{
    // Loaded before anything is rendered, so a missing font stops the run at once instead of after
    // all the frames.
    const Fonts fonts;
    std::vector<Picture> pictures;
    Strips strips;

    for (int i = 0; i < 128; ++i)
    {
        strips.knob.push_back(renderKnob(knobFrameAngle(i), graphite, false, artCentre(layout::knobPlacement)));
        strips.teal.push_back(renderKnob(knobFrameAngle(i), teal, false, artCentre(layout::tealPlacement)));
        // Copying a juce::Image shares its pixels, so the strip and the picture list hold the same
        // frame. Drawing on one later would change the other.
        pictures.push_back({ framePath("knob", i), strips.knob.back() });
        pictures.push_back({ framePath("teal", i), strips.teal.back() });
    }

    // The editor turns each selector frame by its trim; drawing the pointer that much
    // the other way makes it land on the sector's centre on screen.
    for (int k = 0; k < 16; ++k)
    {
        // With a trim of 1.5, position 0 would be drawn at 221.25 - 1.5 = 219.75 degrees and come
        // out at 221.25 once the trim is added again.
        const double angle = selectorAngle(k) - layout::selectorAngleTrims[(size_t) k];
        strips.selector.push_back(renderKnob(angle, graphite, true, artCentre(layout::selectorPlacement)));
        // The file takes its number from the layout table, while the strip keeps the plain order
        // of positions.
        pictures.push_back({ framePath("selector", layout::selectorFrameNumbers[(size_t) k]), strips.selector.back() });
    }

    const auto panel = renderPanel(fonts, true);
    pictures.push_back({ "Resources/artwork/panel.png", panel });

    // The product pictures are scaled down far enough not to need the grain, and
    // compress much better without it.
    const auto window = renderWindow(renderPanel(fonts, false), strips, 1200);
    pictures.push_back({ "Resources/artwork/ZQV Tinderhall GUI.png", renderProductPicture(window, false) });
    pictures.push_back({ "Resources/artwork/ZQV Tinderhall FINAL.png", renderProductPicture(window, true) });
    // Uses the grained panel, unlike the two product pictures.
    pictures.push_back({ "docs/panel-preview.png", renderWindow(panel, strips, 900) });
    return pictures;
}

namespace
{
// libpng calls this with each piece of output; the stream is the pointer handed to
// png_set_write_fn. On a failed write png_error doesn't return but jumps back to the setjmp in
// encodeRows, which then reports false.
void writeToStream(png_structp png, png_bytep data, png_size_t length)
{
    if (! static_cast<juce::OutputStream*>(png_get_io_ptr(png))->write(data, length))
        png_error(png, "cannot write");
}

// Deliberately empty. Passing null instead would select libpng's default flush, which takes the
// stream for a FILE pointer.
void flushStream(png_structp) {}

// libpng reports errors by longjmp, so nothing here may need a destructor.
bool encodeRows(png_structp png, png_infop info, juce::OutputStream* out, png_uint_32 width, png_uint_32 height,
                const png_byte* rgba)
{
    // Has to run before the other libpng calls here, since any of them may jump back to it with a
    // nonzero value. The pixels come in as a bare pointer so that the vector stays with the caller
    // and is still destroyed normally.
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_set_write_fn(png, out, writeToStream, flushStream);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    // Unfiltered rows at the strongest compression: for this artwork no larger than
    // adaptive filtering, and they decode much faster (no Paeth or average filters to
    // undo byte by byte when the window opens).
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    // The filter and level have to be set before the first row is written, and the header goes out
    // before the rows.
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    // Rows are packed without padding, 4 bytes per pixel. The cast comes first so that the offset
    // is worked out in size_t and not in 32 bits.
    for (png_uint_32 y = 0; y < height; ++y)
        png_write_row(png, rgba + (size_t) y * width * 4);
    png_write_end(png, info);
    return true;
}
} // namespace

// Returns false for an empty image or when libpng fails. Output goes to the stream as it is
// produced, so after a failure the stream may already hold part of a PNG.
bool writeRgbaPng(const juce::Image& image, juce::OutputStream& out)
{
    // The pixel loop reads each pixel as a PixelARGB, which is only valid in this format, so
    // images of other formats are converted first.
    const auto argb = image.convertedToFormat(juce::Image::ARGB);
    const int width = argb.getWidth(), height = argb.getHeight();
    if (width <= 0 || height <= 0)
        return false;

    // Straight (unpremultiplied) RGBA, as the framework's own PNG writer stores it.
    std::vector<png_byte> rgba((size_t) width * (size_t) height * 4);
    {
        const juce::Image::BitmapData pixels(argb, juce::Image::BitmapData::readOnly);
        auto* dest = rgba.data();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                auto p = *reinterpret_cast<const juce::PixelARGB*>(pixels.getPixelPointer(x, y));
                // Works on a local copy, so the image itself keeps its premultiplied pixels. A
                // stored red of 64 at alpha 128 becomes 127, and a fully transparent pixel becomes
                // all zeros.
                p.unpremultiply();
                *dest++ = p.getRed();
                *dest++ = p.getGreen();
                *dest++ = p.getBlue();
                *dest++ = p.getAlpha();
            }
    }

    auto png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr)
        return false;
    auto info = png_create_info_struct(png);
    // If the info struct could not be created, encodeRows is skipped and the result is false.
    const bool ok = info != nullptr && encodeRows(png, info, &out, (png_uint_32) width, (png_uint_32) height, rgba.data());
    // Reached after success and failure alike, because encodeRows turns libpng's jump into an
    // ordinary return value. This is what frees both structs.
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return ok;
}
} // namespace assetgen
