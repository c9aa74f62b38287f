boss, report = Employee.ref(), Employee.ref()
result = where(boss.manages(report), boss.name == "Ada").select(report.name).to_dict()
