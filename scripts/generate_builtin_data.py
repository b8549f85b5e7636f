"""Generate the four built-in demonstration data sets (synthetic stand-ins).

The package ships four small tables for demonstrations and tests: "BikeSharing" and
"CaliforniaHousing" (regression), "SimuCredit" and "TaiwanCredit" (binary
classification).  Nothing may be downloaded on the build machines, so the tables are
simulated here from a fixed seed: they carry the columns, types and task of the data sets
they are named after, with plausible marginal distributions, non-linear main effects,
interactions, categorical levels and a typical class balance.  Like the public data sets
they are named after, they have no missing cells.  They are not the original data and must
not be used to draw conclusions about the real world.

Run from the repository root; the files are written to src/quorix/data/dataset/:

    python scripts/generate_builtin_data.py
"""

from __future__ import annotations

import os

import numpy as np
import pandas as pd

OUT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "quorix", "data", "dataset")
SEED = 20240611


def _sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def bike_sharing(rng):
    """Hourly rentals of a city bike scheme over two years (target "cnt")."""
    hours = pd.date_range("2011-01-01", "2012-12-31 23:00", freq="h")
    keep = rng.random(len(hours)) > 0.01  # a few hours without records, as in real logs
    hours = hours[keep]
    n = len(hours)
    yr = (hours.year - 2011).to_numpy()
    mnth = hours.month.to_numpy()
    hr = hours.hour.to_numpy()
    weekday = hours.day_of_week.to_numpy()  # 0 = Monday
    weekday = (weekday + 1) % 7  # 0 = Sunday
    season = ((mnth % 12) // 3) + 1  # 1 winter, 2 spring, 3 summer, 4 autumn
    day_of_year = hours.day_of_year.to_numpy()
    holiday_days = {1, 17, 46, 106, 149, 185, 248, 283, 315, 327, 359}
    holiday = np.isin(day_of_year, list(holiday_days)).astype(int)
    workingday = ((weekday >= 1) & (weekday <= 5) & (holiday == 0)).astype(int)

    # Weather: a daily persistent state with hourly noise.
    days = hours.normalize()
    day_codes, day_index = np.unique(days, return_inverse=True)
    n_days = len(day_codes)
    daily_weather = rng.choice([1, 2, 3], size=n_days, p=[0.64, 0.28, 0.08])
    weathersit = daily_weather[day_index].copy()
    flip = rng.random(n) < 0.15
    weathersit[flip] = rng.choice([1, 2, 3, 4], size=flip.sum(), p=[0.45, 0.35, 0.18, 0.02])

    seasonal = -np.cos(2 * np.pi * (day_of_year - 15) / 365.0)  # -1 mid-January, +1 mid-July
    daily = -np.cos(2 * np.pi * (hr - 4) / 24.0)
    temp_c = 15 + 11 * seasonal + 4 * daily + rng.normal(0, 3, n)[day_index] * 0.5 + rng.normal(0, 1.5, n)
    temp = np.clip((temp_c + 8) / 47.0, 0.02, 1.0)
    atemp = np.clip(temp + rng.normal(0, 0.03, n) - 0.02 * (weathersit - 1), 0.0, 1.0)
    hum = np.clip(0.55 + 0.08 * (weathersit - 1) - 0.12 * daily + rng.normal(0, 0.12, n), 0.0, 1.0)
    windspeed = np.clip(rng.gamma(2.2, 0.085, n), 0.0, 0.85)

    # Demand: commuter peaks on working days, a midday hump on free days.
    commute = 1.0 * np.exp(-((hr - 8) ** 2) / 1.5) + 1.2 * np.exp(-((hr - 17.5) ** 2) / 2.0)
    leisure = np.exp(-((hr - 14) ** 2) / 10.0)
    night = np.exp(-((hr - 3.5) ** 2) / 4.0)
    shape = np.where(workingday == 1, 0.25 + 2.2 * commute + 0.6 * leisure, 0.2 + 1.7 * leisure) - 0.18 * night
    comfort = np.exp(-((temp - 0.68) ** 2) / 0.08)
    weather_factor = np.array([0.0, 1.0, 0.82, 0.45, 0.2])[weathersit]
    level = 95 * (1 + 0.65 * yr) * shape * (0.35 + 0.9 * comfort) * weather_factor
    level *= 1 - 0.45 * np.clip(hum - 0.6, 0, None) - 0.6 * np.clip(windspeed - 0.3, 0, None)
    level *= np.where(holiday == 1, 0.8, 1.0)
    level = np.clip(level, 0.5, None)
    cnt = rng.negative_binomial(12, 12 / (12 + level))
    cnt = np.clip(cnt, 1, None)

    df = pd.DataFrame(
        {
            "season": season,
            "yr": yr,
            "mnth": mnth,
            "hr": hr,
            "holiday": holiday,
            "weekday": weekday,
            "workingday": workingday,
            "weathersit": weathersit,
            "temp": np.round(temp, 4),
            "atemp": np.round(atemp, 4),
            "hum": np.round(hum, 2),
            "windspeed": np.round(windspeed, 4),
            "cnt": cnt.astype(int),
        }
    )
    return df


_REGIONS = [
    # name, latitude, longitude, spread, share, income scale, ocean proximity, value premium
    ("Los Angeles", 34.05, -118.25, 0.35, 0.30, 1.00, "<1H OCEAN", 1.00),
    ("Orange", 33.70, -117.85, 0.20, 0.08, 1.25, "<1H OCEAN", 1.15),
    ("San Diego", 32.80, -117.10, 0.25, 0.09, 1.05, "NEAR OCEAN", 1.05),
    ("Bay Area", 37.65, -122.20, 0.30, 0.16, 1.35, "NEAR BAY", 1.45),
    ("Central Coast", 36.30, -121.50, 0.45, 0.05, 1.00, "NEAR OCEAN", 1.15),
    ("Sacramento", 38.58, -121.45, 0.35, 0.07, 0.95, "INLAND", 0.70),
    ("Central Valley", 36.70, -119.70, 0.80, 0.12, 0.75, "INLAND", 0.50),
    ("Inland Empire", 34.05, -117.30, 0.35, 0.08, 0.85, "INLAND", 0.60),
    ("North", 40.50, -122.30, 0.90, 0.05, 0.75, "INLAND", 0.50),
]


def california_housing(rng):
    """Block groups of a census with their median house value (target "MedHouseVal", in 100 000s)."""
    n = 20640
    share = np.array([r[4] for r in _REGIONS])
    region = rng.choice(len(_REGIONS), size=n, p=share / share.sum())
    lat0 = np.array([r[1] for r in _REGIONS])[region]
    lon0 = np.array([r[2] for r in _REGIONS])[region]
    spread = np.array([r[3] for r in _REGIONS])[region]
    latitude = np.round(lat0 + rng.normal(0, 1, n) * spread * 0.8, 2)
    longitude = np.round(lon0 + rng.normal(0, 1, n) * spread, 2)
    ocean = np.array([r[6] for r in _REGIONS], dtype=object)[region]
    # Some coastal blocks of inland-labelled regions and vice versa.
    coastal = np.isin(ocean, ["<1H OCEAN", "NEAR OCEAN", "NEAR BAY"])
    swap = rng.random(n) < 0.08
    ocean = np.where(swap & coastal, "INLAND", np.where(swap & ~coastal, "<1H OCEAN", ocean))
    ocean[rng.random(n) < 0.0003] = "ISLAND"
    premium = np.array([r[7] for r in _REGIONS])[region]
    premium = premium * np.select(
        [ocean == "INLAND", ocean == "ISLAND", ocean == "NEAR BAY", ocean == "NEAR OCEAN"],
        [0.8, 1.6, 1.1, 1.1],
        1.0,
    )

    income_scale = np.array([r[5] for r in _REGIONS])[region]
    med_inc = np.clip(rng.lognormal(np.log(3.5 * income_scale), 0.45, n), 0.5, 15.0)
    house_age = np.clip(np.round(rng.normal(29 - 6 * (ocean == "INLAND"), 12, n)), 1, 52)
    ave_rooms = np.clip(4.2 + 0.35 * (med_inc - 3.5) + rng.gamma(2.0, 0.35, n) - 0.01 * (house_age - 29), 1.5, 12.0)
    ave_bedrms = np.clip(1.0 + 0.06 * (ave_rooms - 5) + rng.normal(0, 0.08, n), 0.6, 3.0)
    population = np.clip(np.round(rng.lognormal(np.log(1150), 0.65, n)), 5, 35000)
    ave_occup = np.clip(rng.lognormal(np.log(2.9), 0.28, n) + 0.2 * (ocean == "INLAND"), 0.9, 12.0)

    # Value: income effect saturating, location premium, age (old coastal stock is pricier),
    # crowding lowers value, with an income-by-location interaction.
    value = (
        0.45 * med_inc
        - 0.018 * np.clip(med_inc - 8, 0, None) ** 2
        + 1.1 * (premium - 0.8)
        + 0.35 * (premium - 0.8) * (med_inc - 3.5)
        + 0.006 * house_age * (premium > 0.9)
        - 0.25 * np.log(ave_occup)
        + 0.08 * (ave_rooms - 5)
        - 0.3 * (ave_bedrms - 1.05)
    )
    value = value + rng.normal(0, 0.5, n) * (0.6 + 0.15 * med_inc / 3.5)
    value = np.clip(value + 0.2, 0.15, 5.00001)

    df = pd.DataFrame(
        {
            "MedInc": np.round(med_inc, 4),
            "HouseAge": house_age.astype(int),
            "AveRooms": np.round(ave_rooms, 3),
            "AveBedrms": np.round(ave_bedrms, 3),
            "Population": population.astype(int),
            "AveOccup": np.round(ave_occup, 3),
            "Latitude": latitude,
            "Longitude": longitude,
            "OceanProximity": ocean,
            "MedHouseVal": np.round(value, 5),
        }
    )
    return df


def simu_credit(rng):
    """Simulated credit applicants with their default status (target "Status", 1 = default)."""
    n = 12000
    gender = rng.integers(0, 2, n)  # 0 female, 1 male
    race = (rng.random(n) < 0.35).astype(int)  # 1 minority group
    # Historical disadvantage shifts the credit attributes, not the outcome model itself.
    disadvantage = 0.35 * race + 0.15 * (1 - gender)
    mortgage = np.where(
        rng.random(n) < 0.55 - 0.15 * disadvantage, np.round(rng.lognormal(np.log(180000), 0.55, n), -2), 0.0
    )
    balance = np.round(rng.lognormal(np.log(4500) - 0.3 * disadvantage, 0.9, n), 2)
    utilization = np.clip(rng.beta(2.0, 4.0 - 1.2 * disadvantage, n), 0, 1)
    delinquency = np.minimum(rng.poisson(0.25 + 0.5 * disadvantage + 1.2 * utilization**2, n), 4)
    amount_past_due = np.where(delinquency > 0, np.round(rng.lognormal(np.log(300), 1.0, n) * delinquency, 2), 0.0)
    credit_inquiry = np.minimum(rng.poisson(1.2 + 0.8 * disadvantage, n), 10)
    open_trade = np.minimum(rng.poisson(3.5 - 0.8 * disadvantage, n), 12)

    z = (
        -2.6
        + 3.0 * (utilization - 0.35)
        + 1.5 * np.clip(utilization - 0.8, 0, None) * 5
        + 0.75 * delinquency
        + 0.25 * np.log1p(amount_past_due / 100)
        + 0.18 * credit_inquiry
        - 0.12 * open_trade
        - 0.45 * (mortgage > 0)
        + 0.35 * (delinquency > 0) * (utilization > 0.6)
        - 0.08 * np.log1p(balance / 1000)
    )
    status = (rng.random(n) < _sigmoid(z)).astype(int)

    df = pd.DataFrame(
        {
            "Mortgage": mortgage,
            "Balance": balance,
            "AmountPastDue": amount_past_due,
            "DelinquencyStatus": delinquency.astype(int),
            "CreditInquiry": credit_inquiry.astype(int),
            "OpenTrade": open_trade.astype(int),
            "Utilization": np.round(utilization, 4),
            "Gender": gender.astype(int),
            "Race": race.astype(int),
            "Status": status,
        }
    )
    return df


def taiwan_credit(rng):
    """Credit-card clients with six months of history and next-month default (target "FlagDefault")."""
    n = 15000
    sex = rng.choice([1, 2], size=n, p=[0.4, 0.6])  # 1 male, 2 female
    education = rng.choice([1, 2, 3, 4], size=n, p=[0.35, 0.47, 0.16, 0.02])  # graduate, university, high school, other
    age = np.clip(np.round(rng.gamma(9.0, 3.9, n)), 21, 79).astype(int)
    marriage = np.where(age < 30, rng.choice([1, 2, 3], n, p=[0.25, 0.73, 0.02]), rng.choice([1, 2, 3], n, p=[0.6, 0.37, 0.03]))
    limit_bal = np.round(
        np.clip(rng.lognormal(np.log(140000) + 0.25 * (education == 1) - 0.2 * (education == 3) + 0.006 * (age - 35), 0.7, n),
                10000, 1000000),
        -4,
    )
    # Latent financial stress drives repayment status, bill amounts and default.
    stress = rng.normal(0, 1, n) - 0.25 * np.log(limit_bal / 140000) + 0.1 * (education == 3)
    pay = np.zeros((n, 6), dtype=int)
    state = stress + rng.normal(0, 0.6, n)
    for k in range(6):  # k = 0 is the most recent month
        state = 0.8 * state + 0.6 * rng.normal(0, 1, n) + 0.2 * stress
        status = np.select([state < -1.2, state < -0.2, state < 0.9, state < 1.6, state < 2.2], [-2, -1, 0, 1, 2], 3)
        pay[:, k] = status
    pay = np.clip(pay + (rng.random((n, 6)) < 0.01) * rng.integers(1, 5, (n, 6)), -2, 8)
    usage = np.clip(rng.beta(1.3, 2.2, n) + 0.12 * stress, 0.0, 1.1)
    bill = np.zeros((n, 6))
    for k in range(6):
        bill[:, k] = np.round(limit_bal * np.clip(usage + rng.normal(0, 0.06, n), -0.02, 1.2))
    pay_amt = np.zeros((n, 6))
    for k in range(6):
        ratio = np.clip(rng.lognormal(np.log(0.08), 0.9, n) * np.where(pay[:, k] <= 0, 1.0, 0.35), 0, 1.5)
        pay_amt[:, k] = np.round(np.clip(bill[:, k], 0, None) * ratio)

    z = (
        -1.75
        + 0.75 * np.clip(pay[:, 0], -1, 4)
        + 0.25 * np.clip(pay[:, 1], -1, 4)
        + 0.12 * np.clip(pay[:, 2:], -1, 4).sum(axis=1) / 4
        + 0.45 * stress
        - 0.2 * np.log1p(pay_amt[:, 0] / 1000)
        + 0.4 * (usage > 0.9)
        - 0.1 * (education == 1)
        + 0.004 * np.abs(age - 40)
        + 0.25 * (pay[:, 0] >= 2) * (usage > 0.7)
    )
    flag = (rng.random(n) < _sigmoid(z)).astype(int)

    cols = {
        "LIMIT_BAL": limit_bal,
        "SEX": sex,
        "EDUCATION": education,
        "MARRIAGE": marriage,
        "AGE": age,
    }
    for k in range(6):
        cols["PAY_%d" % (k + 1)] = pay[:, k]
    for k in range(6):
        cols["BILL_AMT%d" % (k + 1)] = bill[:, k]
    for k in range(6):
        cols["PAY_AMT%d" % (k + 1)] = pay_amt[:, k]
    cols["FlagDefault"] = flag
    df = pd.DataFrame(cols)
    for col in df.columns:
        df[col] = df[col].astype(np.int64)
    return df


GENERATORS = {
    "BikeSharing": bike_sharing,
    "TaiwanCredit": taiwan_credit,
    "SimuCredit": simu_credit,
    "CaliforniaHousing": california_housing,
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for i, (name, make) in enumerate(GENERATORS.items()):
        rng = np.random.default_rng([SEED, i])
        df = make(rng)
        assert len(df) <= 50000
        path = os.path.join(OUT, name + ".csv")
        df.to_csv(path, index=False)
        print("%-18s %6d rows %3d columns %8.1f kB" % (name, len(df), df.shape[1], os.path.getsize(path) / 1024))


if __name__ == "__main__":
    main()
