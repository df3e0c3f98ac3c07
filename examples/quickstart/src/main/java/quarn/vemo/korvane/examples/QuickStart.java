package quarn.vemo.korvane.examples;

import java.util.Arrays;
import quarn.vemo.korvane.Index;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;

/** The README's quick start: create, add, search, save, view, close. */
public final class QuickStart {
    private QuickStart() {}

    public static void main(String[] args) {
        try (Index index = Index.builder().metric(Metric.COS).scalar(ScalarKind.F16).dimensions(3).capacity(1000)
                .build()) {
            index.add(1, new float[] {1, 0, 0});
            index.add(2, new float[] {0, 1, 0});
            index.add(3, new float[] {0.9f, 0.1f, 0});
            long[] nearest = index.search(new float[] {1, 0, 0}, 2);
            System.out.println("nearest to x: " + Arrays.toString(nearest));     // [1, 3]
            index.save("vectors.index");
        }
        try (Index view = Index.viewFile("vectors.index")) {                    // memory-mapped, read-only
            long[] nearest = view.search(new float[] {0, 1, 0}, 1);
            System.out.println("nearest to y: " + Arrays.toString(nearest));     // [2]
            if (nearest[0] != 2) {
                throw new IllegalStateException("the quick start found " + Arrays.toString(nearest));
            }
        }
    }
}
