// Fills a translated pattern's %1, %2, … in one pass: chained .arg() would
// fill a placeholder that a peer's name or text carries with our next value.
pragma Singleton
import QtQuick

QtObject {
    function fill(pattern, values) {
        return pattern.replace(/%(\d)/g, function (whole, digit) {
            var i = Number(digit) - 1;
            return i >= 0 && i < values.length ? String(values[i]) : whole;
        });
    }
}
