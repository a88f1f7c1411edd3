// Matrices against the worked examples and against glm, a second
// implementation of the same OpenGL conventions.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#define GLM_FORCE_CTOR_INIT
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "QelTransformationMatrix.h"

namespace
{

// |a - b| <= tolerance x max(1, |b|, scale) for every entry; scale is the
// size of the inputs an entry is summed from (a camera's translation is a
// dot product with the eye point).
void ExpectNear(const QelTransformationMatrix& m, const glm::mat4& g, float tolerance,
                const char* what, float scale = 1.0f)
{
    // Both sides hold sixteen floats in column order, with the translation in entries 12 to 14, so
    // they can be compared index by index.
    const float* e = glm::value_ptr(g);
    for (int i = 0; i < 16; ++i)
        EXPECT_LE(std::fabs(m.m[i] - e[i]),
                  tolerance * std::fmax(scale, std::fmax(1.0f, std::fabs(e[i]))))
            << what << " entry " << i << ": " << m.m[i] << " vs " << e[i];
}

// Transforms one point and compares the result after any division by w, with a fixed tolerance
// suited to coordinates near one.
void ExpectPoint(const QelTransformationMatrix& m, float x, float y, float z, float ex, float ey,
                 float ez)
{
    float in[3] = {x, y, z};
    float out[3];
    QelTransformationMatrixTransform(&m, in, out);
    EXPECT_NEAR(out[0], ex, 1e-5f);
    EXPECT_NEAR(out[1], ey, 1e-5f);
    EXPECT_NEAR(out[2], ez, 1e-5f);
}

} // namespace

TEST(QelTransformationMatrix, WorkedExamples)
{
    QelRotationMatrix r;
    // The axis has length 2 and the result still has length 1, so the axis must be normalised. A
    // quarter turn about z takes (1,0,0) to (0,1,0), and the inverse takes it back.
    QelRotationMatrixConstruct(&r, 90.0f, 0.0f, 0.0f, 2.0f);
    ExpectPoint(*QelRotationMatrixGetMatrix(&r), 1, 0, 0, 0, 1, 0);
    ExpectPoint(*QelRotationMatrixGetInverse(&r), 0, 1, 0, 1, 0, 0);
    // SetPosition keeps the axis.
    QelRotationMatrixSetPosition(&r, 180.0f);
    // The angle replaces the old one: adding 180 to 90 would give (0,-1,0) instead of (-1,0,0).
    ExpectPoint(*QelRotationMatrixGetMatrix(&r), 1, 0, 0, -1, 0, 0);

    QelTransformationMatrix twirl;
    // The result is a quarter turn about z combined with doubling. Two points are needed, because
    // the first alone would also fit a mirror image.
    QelTransformationMatrixConstructTwirl(&twirl, 0, 0, 1, 0, 0, 0, 0, 2);
    ExpectPoint(twirl, 1, 0, 0, 0, 2, 0);
    ExpectPoint(twirl, 0, 1, 0, -2, 0, 0);

    const float hw = 320.0f, hh = 240.0f;
    QelTransformationMatrix ortho;
    QelTransformationMatrixConstructOrtho(&ortho, -hw, hw, -hh, hh, -10.0f, 10.0f);
    ExpectPoint(ortho, hw, hh, 0, 1, 1, 0);

    // A frustum divides by w = -z.
    QelTransformationMatrix frustum;
    QelTransformationMatrixConstructFrustum(&frustum, -1, 1, -1, 1, 1, 10);
    // With near 1 and far 10, x is 2 / 4 = 0.5, and z is (44/9 - 20/9) / 4 = 2/3.
    ExpectPoint(frustum, 2, 2, -4, 0.5f, 0.5f, (-(11.0f / 9) * -4 - 20.0f / 9) / 4);

    const float w = 1280.0f, h = 720.0f;
    QelViewpointMatrix v;
    // An eye at the centre looking along -z with y up needs no rotation, so the whole matrix
    // reduces to a shift by (-640,-360,0).
    QelViewpointMatrixConstruct(&v, w / 2, h / 2, 0, w / 2, h / 2, -1, 0, 1, 0);
    QelTransformationMatrix translate;
    QelTransformationMatrixConstructTranslate(&translate, -w / 2, -h / 2, 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(QelViewpointMatrixGetMatrix(&v)->m[i], translate.m[i], 1e-4f) << i;
    // Moving the eye along the axis keeps the camera looking the same way.
    QelViewpointMatrixSetEye(&v, w / 2, h / 2, 5);
    // The eye now stands 5 in front of the plane z = 0, and points ahead of the camera have
    // negative z, hence -5.
    ExpectPoint(*QelViewpointMatrixGetMatrix(&v), w / 2, h / 2, 0, 0, 0, -5);
}

TEST(QelTransformationMatrix, MultiplyIntoAnOperandEqualsMultiplyIntoAThird)
{
    QelTransformationMatrix a, b, expected;
    QelTransformationMatrixConstructRotate(&a, 30.0f, 1, 2, 3);
    QelTransformationMatrixMultTranslate(&a, 1, 2, 3);
    QelTransformationMatrixConstructScale(&b, 2, 3, 4);
    // Mixes the rotation and shift into the scale, so neither operand is a simple matrix whose
    // zeros could hide a wrong entry.
    QelTransformationMatrixMultiplyBy(&b, &a);
    QelTransformationMatrixMultiply(&a, &b, &expected);

    // Works on copies, since each call below overwrites one operand. Writing results straight into
    // the output would make later entries read values already replaced.
    QelTransformationMatrix intoA = a, intoB = b;
    QelTransformationMatrixMultiply(&intoA, &b, &intoA);
    QelTransformationMatrixMultiply(&a, &intoB, &intoB);
    for (int i = 0; i < 16; ++i)
    {
        // Exact equality is right here: the same arithmetic on the same inputs must give the same
        // bits wherever the result is stored.
        EXPECT_EQ(intoA.m[i], expected.m[i]) << i;
        EXPECT_EQ(intoB.m[i], expected.m[i]) << i;
    }
    ExpectNear(expected, glm::make_mat4(a.m) * glm::make_mat4(b.m), 1e-6f, "product");
}

TEST(QelTransformationMatrix, InvertRaisesAZeroPivotWithoutExchangingRows)
{
    QelTransformationMatrix m;
    // The cosine of 90 degrees puts a value near zero in the first diagonal entry, where
    // elimination without row exchange would start dividing. The matrix itself is perfectly
    // invertible.
    QelTransformationMatrixConstructRotate(&m, 90.0f, 0, 0, 1);
    ASSERT_NEAR(m.m[0], 0.0f, 1e-6f);
    QelTransformationMatrixMultTranslate(&m, 3, -2, 1);
    // Inversion works in place, so the original is kept for glm.
    QelTransformationMatrix inverse = m;
    QelTransformationMatrixInvert(&inverse);
    ExpectNear(inverse, glm::inverse(glm::make_mat4(m.m)), 1e-5f, "inverse");
}

TEST(QelTransformationMatrix, BuildersEqualGlm)
{
    // A fixed seed repeats the same cases on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f);
    std::uniform_real_distribution<float> positive(0.5f, 5.0f);
    for (int i = 0; i < 200; ++i)
    {
        // The factor 36 spreads the angle over -360 to 360 degrees.
        const float x = u(rng), y = u(rng), z = u(rng), angle = u(rng) * 36.0f;
        QelTransformationMatrix m;
        QelTransformationMatrixConstructTranslate(&m, x, y, z);
        ExpectNear(m, glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z)), 1e-6f, "translate");
        QelTransformationMatrixConstructScale(&m, x, y, z);
        ExpectNear(m, glm::scale(glm::mat4(1.0f), glm::vec3(x, y, z)), 1e-6f, "scale");
        QelTransformationMatrixConstructRotate(&m, angle, x, y, z);
        ExpectNear(m, glm::rotate(glm::mat4(1.0f), glm::radians(angle), glm::vec3(x, y, z)), 1e-6f,
                   "rotate");

        // Left and bottom are negative, right and top positive, and far lies at least 0.5 beyond
        // near, so no divisor in the projections can be zero.
        const float l = -positive(rng), r = positive(rng), b = -positive(rng), t = positive(rng);
        const float n = positive(rng), f = n + positive(rng);
        QelTransformationMatrixConstructOrtho(&m, l, r, b, t, n, f);
        ExpectNear(m, glm::ortho(l, r, b, t, n, f), 1e-6f, "ortho");
        QelTransformationMatrixConstructFrustum(&m, l, r, b, t, n, f);
        ExpectNear(m, glm::frustum(l, r, b, t, n, f), 1e-6f, "frustum");

        // glm normalises the side axis; ours equals it for an up vector
        // perpendicular to the viewing direction.
        const glm::vec3 eye(u(rng), u(rng), u(rng)), at(u(rng), u(rng), u(rng));
        const glm::vec3 d = glm::normalize(eye - at);
        glm::vec3 up(u(rng), u(rng), u(rng));
        // Removes the part of up that lies along the viewing direction, then restores unit length,
        // which gives the perpendicular vector the comparison needs.
        up = glm::normalize(up - glm::dot(up, d) * d);
        QelTransformationMatrixConstructViewpoint(&m, eye.x, eye.y, eye.z, at.x, at.y, at.z, up.x,
                                                  up.y, up.z);
        // Terms of the translation can cancel to a small sum while keeping the rounding error of
        // large ones, so the allowance grows with the eye's distance, up to about 17.
        ExpectNear(m, glm::lookAt(eye, at, up), 1e-6f, "lookAt", glm::length(eye));
    }
}

TEST(QelTransformationMatrix, InvertEqualsGlmOnWellConditionedMatrices)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < 1000; ++i)
    {
        QelTransformationMatrix m;
        if (i % 2 == 0)
        {
            // Diagonally dominant, with either sign on the diagonal.
            for (float& e : m.m)
                e = u(rng);
            // Indices 0, 5, 10 and 15 are the diagonal. Each ends with a magnitude of at least 3,
            // while the three other entries of its row are at most 1 each, which keeps the matrix
            // away from singular.
            for (int k = 0; k < 4; ++k)
                m.m[5 * k] += (u(rng) < 0 ? -4.0f : 4.0f);
        }
        else
        {
            // Rigid motions with a moderate scale: small and zero pivots.
            QelTransformationMatrixConstructTranslate(&m, 5 * u(rng), 5 * u(rng), 5 * u(rng));
            QelTransformationMatrix r;
            QelTransformationMatrixConstructRotate(&r, 180.0f * u(rng), u(rng), u(rng), u(rng));
            QelTransformationMatrixMultiplyBy(&m, &r);
            // Factors run from 0.5 to 2.5, so the scale never flattens an axis and the inverse
            // exists.
            QelTransformationMatrixMultScale(&m, 1.5f + u(rng), 1.5f + u(rng), 1.5f + u(rng));
        }
        // Computed before the next call, which overwrites m.
        const glm::mat4 expected = glm::inverse(glm::make_mat4(m.m));
        QelTransformationMatrixInvert(&m);
        ExpectNear(m, expected, 1e-4f, "inverse");
        // Stops at the first bad matrix, so one defect does not print messages for up to a
        // thousand of them.
        if (HasFailure())
            FAIL() << "matrix " << i;
    }
}
